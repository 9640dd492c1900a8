/*
 * Holds a process by a handle opened from its id, learns of its end by waiting on that handle, and
 * ends it on destruction if it still runs.
 */
#include "support/watched_process.hpp"

#include <windows.h>

#include <string>

namespace norvex::testing {

Result<WatchedProcess> WatchedProcess::open(uint32_t id) {
    // The rights match the uses: waiting, ending the process, and reading its id and exit code.
    HANDLE handle = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (handle == nullptr) return make_error("OpenProcess(" + std::to_string(id) + ") failed: " + std::to_string(::GetLastError()));
    return WatchedProcess(handle);
}

WatchedProcess::~WatchedProcess() {
    if (handle_ == nullptr) return;
    if (!ended_within(std::chrono::milliseconds(0))) {
        ::TerminateProcess(handle_, 1);
        ::WaitForSingleObject(handle_, INFINITE);
    }
    ::CloseHandle(handle_);
}

bool WatchedProcess::ended_within(std::chrono::milliseconds limit) {
    return ::WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

uint32_t WatchedProcess::id() const { return ::GetProcessId(handle_); }

std::optional<uint32_t> WatchedProcess::exit_code() {
    DWORD code = 0;
    // Asked first because GetExitCodeProcess also succeeds for a running process, with
    // STILL_ACTIVE as the code.
    if (!ended_within(std::chrono::milliseconds(0)) || !::GetExitCodeProcess(handle_, &code)) return std::nullopt;
    return code;
}

}  // namespace norvex::testing
