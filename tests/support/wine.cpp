#include "support/wine.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace norvex::testing {

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace norvex::testing
