/*
 * Makes hard links and durable copies through Win32 calls on wide paths. Both functions check the
 * source for NUL themselves, because refused_operation checks only the new name before it asks the
 * hook. A copy then asks the hook a second time, as a sync, and ends in flush_file, whose result
 * becomes its own.
 */
#include <windows.h>

#include "sys/fault.hpp"
#include "sys/file_copies.hpp"
#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

namespace {

Error last_os_error() { return make_error(os_error_text(static_cast<int>(::GetLastError()))); }

// CopyFileExW leaves the copy in the cache; only a flush through a handle of its own makes it durable.
Result<void> flush_file(const std::wstring& path) {
    // FlushFileBuffers needs a handle with write access, although nothing is written through it.
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_os_error();
    const BOOL flushed = ::FlushFileBuffers(handle);
    // Saved before CloseHandle, which may overwrite the thread's last error; it counts only when
    // the flush failed.
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!flushed) return make_error(os_error_text(static_cast<int>(code)));
    return {};
}

}  // namespace

Result<void> link_file(const std::string& from, const std::string& to) {
    if (auto checked = check_no_nul(from); !checked) return checked;
    if (auto e = refused_operation(FileOp::link, to, from)) return std::move(*e);
    auto wide_from = wide_path(from);
    if (!wide_from) return std::move(wide_from).take_error();
    auto wide_to = wide_path(to);
    if (!wide_to) return std::move(wide_to).take_error();
    if (!::CreateHardLinkW(wide_to->c_str(), wide_from->c_str(), nullptr)) return last_os_error();
    return {};
}

Result<void> copy_file_synced(const std::string& from, const std::string& to) {
    if (auto checked = check_no_nul(from); !checked) return checked;
    if (auto e = refused_operation(FileOp::copy, to, from)) return std::move(*e);
    auto wide_from = wide_path(from);
    if (!wide_from) return std::move(wide_from).take_error();
    auto wide_to = wide_path(to);
    if (!wide_to) return std::move(wide_to).take_error();
    if (!::CopyFileExW(wide_from->c_str(), wide_to->c_str(), nullptr, nullptr, nullptr, 0)) return last_os_error();
    // The bytes are already under the new name here, so an injected sync fault leaves the copy in
    // place, unflushed.
    if (auto e = injected_error(FileOp::sync, to)) return std::move(*e);
    return flush_file(*wide_to);
}

}  // namespace norvex::sys
