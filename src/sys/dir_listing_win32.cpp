#include "sys/dir_listing.hpp"

#include <windows.h>
#include <winternl.h>

#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ERROR_STOPPED_ON_SYMLINK, which mingw-w64's headers lack: what the system says where it will not follow
// a link.
constexpr int kStoppedOnLink = 681;

// A name-surrogate reparse point (symbolic link, junction, ...) stands for another file: it is a link,
// whatever it points to. Other reparse points (deduplicated or cloud files) are what they look like.
EntryKind entry_kind(DWORD attributes, DWORD reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag)) return EntryKind::symlink;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::directory : EntryKind::other;
}

bool is_dot_or_dot_dot(std::wstring_view name) { return name == L"." || name == L".."; }

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }


Error last_os_error() { return make_error(os_error_text(static_cast<int>(::GetLastError()))); }

}  // namespace

Result<Directory> Directory::open(const std::string& path) {
    if (auto refused = refused_operation(FileOp::list_directory, path)) return std::move(*refused);
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    HANDLE handle = ::CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_os_error();
    Directory dir(reinterpret_cast<intptr_t>(handle), path);
    // A file opens with backup semantics too; only a directory lists.
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return last_os_error();
    if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return make_error(os_error_text(ERROR_DIRECTORY));
    return dir;
}

// Relative to the parent's handle, so that no path limit applies however deep the tree goes; the child
// is opened as it is (a link is not followed) and a link is then refused.
Result<Directory> Directory::open_child(std::string_view name) const {
    std::string path = join_path(path_, name);
    if (auto refused = refused_operation(FileOp::list_directory, path)) return std::move(*refused);
    auto wide = wide_path(name);
    if (!wide) return std::move(wide).take_error();
    // A counted name holds at most 65534 bytes.
    if (wide->size() * sizeof(wchar_t) > UINT16_MAX - sizeof(wchar_t))
        return make_error(os_error_text(ERROR_FILENAME_EXCED_RANGE));
    UNICODE_STRING object_name{};
    object_name.Buffer = wide->data();
    object_name.Length = static_cast<USHORT>(wide->size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, handle_of(handle_), nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE child = nullptr;
    const NTSTATUS opened = ::NtOpenFile(&child, FILE_LIST_DIRECTORY | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes,
                                         &status, kShareAll,
                                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                                             FILE_OPEN_FOR_BACKUP_INTENT);
    if (opened < 0) return make_error(os_error_text(static_cast<int>(::RtlNtStatusToDosError(opened))));
    Directory dir(reinterpret_cast<intptr_t>(child), std::move(path));
    // Opened as a reparse point, a link is the link itself, which says what it is.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(child, FileAttributeTagInfo, &tag, sizeof tag)) return last_os_error();
    if (entry_kind(tag.FileAttributes, tag.ReparseTag) == EntryKind::symlink) return make_error(os_error_text(kStoppedOnLink));
    return dir;
}

// Windows has no kernel file systems presented as files, and a volume mounted in a folder is its own.
std::optional<std::string> Directory::mounted_file_system_type(std::string_view) const { return std::nullopt; }

void Directory::list(DirListing& out) {
    out.names.clear();
    out.items.clear();
    // DWORD-aligned records; the first call starts again from the top, as rewinddir does.
    std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    for (auto kind = FileIdBothDirectoryRestartInfo; ::GetFileInformationByHandleEx(handle_of(handle_), kind, buffer.data(), size);
         kind = FileIdBothDirectoryInfo) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (!is_dot_or_dot_dot(name)) {
                const size_t start = out.names.size();
                // A name that is not valid UTF-16 stays recognisably invalid, so that the walkers can skip it.
                unicode::append_utf16le_as_utf8(
                    std::string_view(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t)), out.names,
                    unicode::UnpairedSurrogate::keep);
                // For a reparse point, the extended-attribute size holds its tag.
                out.items.push_back({static_cast<uint32_t>(start), static_cast<uint16_t>(out.names.size() - start),
                                     entry_kind(entry->FileAttributes, entry->EaSize)});
            }
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
}

void Directory::close() {
    if (handle_ != 0) ::CloseHandle(handle_of(handle_));
    handle_ = 0;
}

}  // namespace norvex::sys
