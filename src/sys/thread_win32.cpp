#include "sys/thread.hpp"

#include <windows.h>

#include <memory>

#include "sys/files.hpp"

namespace norvex::sys {
namespace {

DWORD WINAPI run_body(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
        // Nobody joins this thread, so there is no one to hand the exception to; the process goes on.
    }
    return 0;
}

}  // namespace

Result<void> start_detached_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE thread = ::CreateThread(nullptr, kThreadStackBytes, run_body, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return make_error(os_error_text(static_cast<int>(::GetLastError())));
    (void)owned.release();
    ::CloseHandle(thread);
    return {};
}

}  // namespace norvex::sys
