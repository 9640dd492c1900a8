#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "sys/dir_listing.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

namespace {

std::optional<EntryKind> entry_kind(DIR* dir, const dirent* entry) {
    switch (entry->d_type) {
        case DT_DIR: return EntryKind::directory;
        case DT_LNK: return EntryKind::symlink;
        case DT_UNKNOWN: break;
        default: return EntryKind::other;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
    return EntryKind::other;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

DIR* stream_of(intptr_t handle) { return reinterpret_cast<DIR*>(handle); }

// The stream over a descriptor just opened, which it then owns.
Result<DIR*> stream_over(int fd) {
    if (fd < 0) return make_error(os_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int code = errno;
        ::close(fd);
        return make_error(os_error_text(code));
    }
    return dir;
}


}  // namespace

Result<Directory> Directory::open(const std::string& path) {
    if (auto refused = refused_operation(FileOp::list_directory, path)) return std::move(*refused);
    auto dir = stream_over(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::move(dir).take_error();
    return Directory(reinterpret_cast<intptr_t>(*dir), path);
}

Result<Directory> Directory::open_child(std::string_view name) const {
    std::string path = join_path(path_, name);
    if (auto refused = refused_operation(FileOp::list_directory, path)) return std::move(*refused);
    const char* child = path.c_str() + (path.size() - name.size());  // the name, NUL-terminated
    auto dir = stream_over(::openat(::dirfd(stream_of(handle_)), child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::move(dir).take_error();
    return Directory(reinterpret_cast<intptr_t>(*dir), std::move(path));
}

void Directory::list(DirListing& out) {
    out.names.clear();
    out.items.clear();
    DIR* dir = stream_of(handle_);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        const auto kind = entry_kind(dir, entry);
        if (!kind) continue;
        const size_t len = std::strlen(entry->d_name);
        out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint16_t>(len), *kind});
        out.names.append(entry->d_name, len);
    }
}

void Directory::close() {
    if (handle_ != 0) ::closedir(stream_of(handle_));
    handle_ = 0;
}

}  // namespace norvex::sys
