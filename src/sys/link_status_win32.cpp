#include <windows.h>

#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

namespace {

Error os_error(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

bool is_absent(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<std::optional<FileStatus>> query_link_status(const std::string& path) {
    if (auto cause = injected_fault(FileOp::query_status, path)) return make_error(std::move(*cause));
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
    return std::optional<FileStatus>{status};
}

}  // namespace norvex::sys
