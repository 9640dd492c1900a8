#include "sys/console_detach.hpp"

#include <windows.h>

namespace norvex::sys {

void detach_from_console() {
    if (HWND window = ::GetConsoleWindow(); window != nullptr) {
        // Room for a few entries is enough to tell whether anyone else shares the console; a count larger
        // than the room still counts.
        DWORD processes[4];
        const DWORD count = ::GetConsoleProcessList(processes, 4);
        if (count < 2) ::ShowWindow(window, SW_HIDE);
    }
    ::FreeConsole();
}

}  // namespace norvex::sys
