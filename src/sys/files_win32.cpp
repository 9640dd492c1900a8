#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/find_files_win32.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

namespace {

// What File::open_with asks for; the POSIX build passes open(2) flags in the same place.
constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kCreate = 4;
constexpr int kTruncate = 8;
// Writes only at the end (each one whole, also with other writers), through no reparse point.
constexpr int kAppend = 16;

// One ReadFile or WriteFile moves at most this much, well inside a DWORD.
constexpr size_t kMaxTransfer = size_t{1} << 30;

Error os_error(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

Error last_os_error() { return os_error(::GetLastError()); }

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_absent(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Opens for metadata only, following links; directories need the backup-semantics flag.
HANDLE open_for_query(const std::wstring& path) {
    return ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Another thread or process may create the same directory at any moment: a directory found in place is
// success, whichever attempt finds it.
DWORD create_directory_wide(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return 0;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return code;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : code;
}

DWORD create_directories_wide(const std::wstring& path) {
    const DWORD code = create_directory_wide(path);
    if (code != ERROR_PATH_NOT_FOUND) return code;
    size_t end = path.find_last_of(L"\\/");
    while (end != std::wstring::npos && end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
    if (end == std::wstring::npos || end == 0) return code;
    if (DWORD parent = create_directories_wide(path.substr(0, end)); parent != 0) return parent;
    return create_directory_wide(path);
}

// Removes one file (a link itself, not what it points to) through its delete disposition, as Windows'
// own DeleteFileW does. The disposition is refused for a file a mapping holds, under any of its names;
// Wine's DeleteFileW instead marks such a file for deletion at its last close, leaving a name that can be
// neither opened nor replaced and a directory that cannot be removed until the mapping is gone.
DWORD delete_file_wide(const std::wstring& path) {
    HANDLE handle = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const DWORD code =
        ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    return code;
}

DWORD remove_tree_wide(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        return is_absent(code) ? 0 : code;
    }
    // A read-only file or directory cannot be removed until the flag is gone.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return delete_file_wide(path);
    // A link to a directory goes alone; what it points to stays.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<std::wstring> children;
        const DWORD listed = for_each_directory_entry(path, [&](const WIN32_FIND_DATAW& entry) {
            children.push_back(path + L'\\' + entry.cFileName);
        });
        if (listed != 0) return listed;
        for (const std::wstring& child : children) {
            if (DWORD code = remove_tree_wide(child); code != 0) return code;
        }
    }
    if (::RemoveDirectoryW(path.c_str())) return 0;
    const DWORD code = ::GetLastError();
    return is_absent(code) ? 0 : code;
}

}  // namespace

std::string os_error_text(int code) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring_view text(message, message ? length : 0);
    while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
    std::string out = text.empty() ? "Unknown error" : to_utf8(text);
    if (message) ::LocalFree(message);
    return out + " (os error " + std::to_string(code) + ")";
}

std::string not_found_text() { return os_error_text(ERROR_FILE_NOT_FOUND); }

Result<void> check_no_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return os_error(ERROR_INVALID_NAME);
    return {};
}

std::string absolute_path(std::string_view path) {
    auto wide = to_wide(path);
    if (!wide || wide->empty()) return std::string(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return std::string(path);
        if (length < full.size()) {
            full.resize(length);
            return to_utf8(full);
        }
        full.resize(length);
    }
}

Result<std::optional<FileStatus>> query_status(const std::string& path) {
    if (auto e = refused_operation(FileOp::query_status, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    HANDLE handle = open_for_query(*wide);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (is_absent(code)) return std::optional<FileStatus>{};
        return os_error(code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(handle, &info);
    const DWORD type = ::GetFileType(handle);
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) return os_error(code);
    FileStatus status;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        status.kind = FileKind::directory;
    else if (type == FILE_TYPE_DISK)
        status.kind = FileKind::regular;
    status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.names = info.nNumberOfLinks;
    return std::optional<FileStatus>{status};
}

Result<std::optional<FileStatus>> query_link_status(const std::string& path) {
    if (auto e = refused_operation(FileOp::query_status, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    // The entry itself: a reparse point is opened, not what it points to; directories need backup semantics.
    HANDLE handle = ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (is_absent(code)) return std::optional<FileStatus>{};
        return os_error(code);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    const bool ok = ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                    ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard);
    const DWORD code = ok ? 0 : ::GetLastError();
    const DWORD type = ::GetFileType(handle);
    ::CloseHandle(handle);
    if (!ok) return os_error(code);
    FileStatus status;
    // Symbolic links and junctions carry name-surrogate tags; other reparse points (placeholders of cloud
    // files, deduplicated files) are the files or directories they appear to be.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
        status.kind = FileKind::link;
    else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        status.kind = FileKind::directory;
    else if (type == FILE_TYPE_DISK)
        status.kind = FileKind::regular;
    status.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    status.names = standard.NumberOfLinks;
    return std::optional<FileStatus>{status};
}

Result<void> create_directories(const std::string& path) {
    if (auto e = refused_operation(FileOp::create_directories, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    std::vector<std::string> missing;
    for (std::string dir = path; !dir.empty(); dir = parent_path(dir)) {
        auto wide_dir = wide_path(dir);
        if (!wide_dir || ::GetFileAttributesW(wide_dir->c_str()) != INVALID_FILE_ATTRIBUTES || !is_absent(::GetLastError())) break;
        missing.push_back(dir);
    }
    if (DWORD code = create_directories_wide(*wide); code != 0) return os_error(code);
    // As on POSIX, each new name is made durable in its parent before anything inside it is relied on.
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        const std::string parent = parent_path(*dir);
        if (auto synced = sync_directory(parent.empty() ? "." : parent); !synced) return synced;
    }
    return {};
}

Result<void> remove_tree(const std::string& path) {
    if (auto e = refused_operation(FileOp::remove_tree, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    if (DWORD code = remove_tree_wide(*wide); code != 0) return os_error(code);
    return {};
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    if (auto e = refused_operation(FileOp::list_directory, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    std::vector<std::string> names;
    const DWORD code =
        for_each_directory_entry(*wide, [&](const WIN32_FIND_DATAW& entry) { names.push_back(to_utf8(entry.cFileName)); });
    if (code != 0) return os_error(code);
    return names;
}

Result<void> publish_rename(const std::string& from, const std::string& to) {
    if (auto checked = check_no_nul(from); !checked) return checked;
    if (auto e = refused_operation(FileOp::rename, to, from)) return std::move(*e);
    auto wide_from = wide_path(from);
    if (!wide_from) return std::move(wide_from).take_error();
    auto wide_to = wide_path(to);
    if (!wide_to) return std::move(wide_to).take_error();
    if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_os_error();
    }
    std::string dir = parent_path(to);
    return sync_directory(dir.empty() ? "." : dir);
}

// Windows has no way to flush a directory's entries: MoveFileExW with write-through returns only once the
// new name is on disk. What stays is the check that the directory is there, as on POSIX.
Result<void> sync_directory(const std::string& path) {
    if (auto e = refused_operation(FileOp::sync_directory, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    HANDLE handle = open_for_query(*wide);
    if (handle == INVALID_HANDLE_VALUE) return last_os_error();
    ::CloseHandle(handle);
    return {};
}

// A device or a pipe in a file's place is opened only to be refused; a directory is refused by the
// system itself, which says access denied.
Result<File> File::open_with(const std::string& path, int flags, FileOp op) {
    if (auto e = refused_operation(op, path)) return std::move(*e);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    const DWORD access = ((flags & kRead) ? GENERIC_READ : 0) | ((flags & kWrite) ? GENERIC_WRITE : 0) |
                         ((flags & kAppend) ? FILE_APPEND_DATA | SYNCHRONIZE : 0);
    const DWORD disposition = (flags & kTruncate) ? CREATE_ALWAYS : (flags & kCreate) ? OPEN_ALWAYS : OPEN_EXISTING;
    const DWORD open_flags = FILE_ATTRIBUTE_NORMAL | ((flags & kAppend) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Sharing delete too, so that a reader never stops a writer from publishing over the file it reads.
    HANDLE handle = ::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, disposition, open_flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        const DWORD attributes = code == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return make_error(std::string(kNotRegularFile));
        return os_error(code);
    }
    File file(reinterpret_cast<intptr_t>(handle), path);
    if (::GetFileType(handle) != FILE_TYPE_DISK) return make_error(std::string(kNotRegularFile));
    if (flags & kAppend) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!::GetFileInformationByHandle(handle, &information)) return last_os_error();
        // What the system reports for a name it will not resolve, as POSIX reports ELOOP.
        if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(ERROR_CANT_RESOLVE_FILENAME);
        if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return make_error(std::string(kNotRegularFile));
    }
    return file;
}

Result<File> File::create(const std::string& path) { return open_with(path, kWrite | kTruncate, FileOp::create); }

Result<File> File::open_read(const std::string& path) { return open_with(path, kRead, FileOp::open); }

Result<File> File::open_read_write(const std::string& path) {
    return open_with(path, kRead | kWrite | kCreate, FileOp::open);
}

Result<void> File::write_all(std::string_view bytes) {
    if (auto e = injected_error(FileOp::write, path_)) return std::move(*e);
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
        if (!::WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) return last_os_error();
        if (written == 0) return os_error(ERROR_WRITE_FAULT);
        bytes.remove_prefix(written);
    }
    return {};
}

Result<size_t> File::read_some(std::span<char> buffer) {
    if (auto e = injected_error(FileOp::read, path_)) return std::move(*e);
    DWORD received = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
    if (!::ReadFile(handle_of(handle_), buffer.data(), chunk, &received, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
        return last_os_error();
    }
    return static_cast<size_t>(received);
}

// A read at an offset moves the file position on Windows; it is put back, as pread leaves it.
Result<void> File::read_exact_at(uint64_t offset, std::span<char> buffer) {
    if (auto e = injected_error(FileOp::read, path_)) return std::move(*e);
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, &position, FILE_CURRENT)) return last_os_error();
    DWORD failure = 0;
    while (!buffer.empty() && failure == 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD received = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
        if (!::ReadFile(handle_of(handle_), buffer.data(), chunk, &received, &at)) {
            failure = ::GetLastError();
        } else if (received == 0) {
            // The file ended before the buffer was full.
            failure = ERROR_HANDLE_EOF;
        } else {
            buffer = buffer.subspan(received);
            offset += received;
        }
    }
    if (!::SetFilePointerEx(handle_of(handle_), position, nullptr, FILE_BEGIN) && failure == 0) return last_os_error();
    if (failure != 0) return os_error(failure);
    return {};
}

Result<uint64_t> File::position() {
    if (auto e = injected_error(FileOp::seek, path_)) return std::move(*e);
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, &position, FILE_CURRENT)) return last_os_error();
    return static_cast<uint64_t>(position.QuadPart);
}

Result<void> File::seek(uint64_t offset) {
    if (auto e = injected_error(FileOp::seek, path_)) return std::move(*e);
    LARGE_INTEGER target{};
    target.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(handle_), target, nullptr, FILE_BEGIN)) return last_os_error();
    return {};
}

Result<uint64_t> File::length() {
    if (auto e = injected_error(FileOp::query_status, path_)) return std::move(*e);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(handle_), &size)) return last_os_error();
    return static_cast<uint64_t>(size.QuadPart);
}

// Leaves the file position where it was, as ftruncate does.
Result<void> File::set_length(uint64_t length) {
    if (auto e = injected_error(FileOp::set_length, path_)) return std::move(*e);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end)) return last_os_error();
    return {};
}

Result<void> File::sync() {
    if (auto e = injected_error(FileOp::sync, path_)) return std::move(*e);
    if (!::FlushFileBuffers(handle_of(handle_))) return last_os_error();
    return {};
}

Result<File> File::open_append(const std::string& path) { return open_with(path, kAppend | kCreate, FileOp::open); }

Result<File> File::duplicate() const {
    HANDLE process = ::GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process, handle_of(handle_), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return last_os_error();
    return File(reinterpret_cast<intptr_t>(copy), path_);
}

Result<void> File::close() {
    if (handle_ == -1) return {};
    const bool ok = ::CloseHandle(handle_of(std::exchange(handle_, -1)));
    if (!ok) return last_os_error();
    return {};
}

}  // namespace norvex::sys
