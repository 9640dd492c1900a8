/*
 * Creates and checks private directories by the attributes of a path's own entry. The queries go
 * through own_entry, which gives an error, an empty optional for a missing path, or the data;
 * callers rule out the first two before reading attributes. System calls take the path as wide
 * text, while the fault hook and messages take it as given.
 */
#include "sys/private_dir.hpp"

#include <windows.h>

#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {
namespace {

Error os_error(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

// The attributes and size of the path's own entry (a reparse point is not followed); nothing when it
// does not exist.
Result<std::optional<WIN32_FILE_ATTRIBUTE_DATA>> own_entry(const std::string& path, FileOp op) {
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    if (auto cause = injected_fault(op, path)) return make_error(std::move(*cause));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = ::GetLastError();
        // Windows has separate codes for a missing last name and a missing parent; both count as
        // no entry.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<WIN32_FILE_ATTRIBUTE_DATA>{};
        return os_error(code);
    }
    return std::optional<WIN32_FILE_ATTRIBUTE_DATA>{data};
}

}  // namespace

Result<void> create_private_directory(const std::string& path) {
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    if (auto cause = injected_fault(FileOp::create_directories, path)) return make_error(std::move(*cause));
    // The new directory inherits the profile's access list, which admits only its user.
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        // The existing name may be a file or a reparse point, so it goes on to the check below
        // instead of counting as success.
        if (code != ERROR_ALREADY_EXISTS) return os_error(code);
    }
    return check_own_directory(path);
}

Result<void> check_own_directory(const std::string& path) {
    auto entry = own_entry(path, FileOp::query_status);
    if (!entry) return std::move(entry).take_error();
    if (!*entry) return os_error(ERROR_PATH_NOT_FOUND);
    const DWORD attributes = (*entry)->dwFileAttributes;
    // A junction or directory link carries the directory attribute too, so it would pass the next
    // test if this one did not come first.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(ERROR_CANT_RESOLVE_FILENAME);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return os_error(ERROR_DIRECTORY);
    return {};
}

std::optional<std::string> foreign_entry_text(const std::string& path) {
    auto entry = own_entry(path, FileOp::query_status);
    if (!entry || !*entry || !((*entry)->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    return link_text(path);
}

Result<std::optional<uint64_t>> own_regular_file_size(const std::string& path) {
    auto entry = own_entry(path, FileOp::query_status);
    if (!entry) return std::move(entry).take_error();
    if (!*entry || ((*entry)->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        return std::optional<uint64_t>{};
    }
    // The size comes in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301. The
    // high half is widened first because shifting a 32-bit value by 32 is undefined.
    return std::optional<uint64_t>{(uint64_t{(*entry)->nFileSizeHigh} << 32) | (*entry)->nFileSizeLow};
}

}  // namespace norvex::sys
