#include <windows.h>

#include <chrono>
#include <thread>
#include <utility>

#include "sys/directory_lock.hpp"
#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

namespace {

// Lives only while someone holds the lock: the system deletes it when the holder's handle closes, also
// when the holder's process ends, so the directory looks the same before and after.
constexpr std::string_view kLockFileName = ".norvex-writer.lock";

// How long a waiter sleeps between attempts; short at first, since most holders finish quickly.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(50);

}  // namespace

// A file opened without sharing excludes every other open of it until its handle closes; a waiter retries
// on the sharing violation alone.
Result<DirectoryLock> DirectoryLock::acquire(const std::string& dir) {
    if (auto checked = check_no_nul(dir); !checked) return std::move(checked).take_error();
    auto wide = wide_path(join_path(dir, kLockFileName));
    if (!wide) return std::move(wide).take_error();
    for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
        HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return DirectoryLock(reinterpret_cast<intptr_t>(handle));
        const DWORD code = ::GetLastError();
        if (code != ERROR_SHARING_VIOLATION) return make_error(os_error_text(static_cast<int>(code)));
        std::this_thread::sleep_for(pause);
    }
}

void DirectoryLock::release() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

}  // namespace norvex::sys
