/*
 * Lists directories and finds the type of file systems mounted in them, through POSIX and Linux
 * calls. A Directory keeps its DIR stream as an integer handle: opening wraps a fresh descriptor
 * in a stream, listing rewinds and reads it, closing releases both. Children are opened and
 * queried relative to the parent's descriptor. A mount's type comes from its number or, where that
 * is ambiguous, from the mount table.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sys/dir_listing.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#ifndef __APPLE__
#include "sys/file_system_name.hpp"
#endif

namespace norvex::sys {

namespace {

// Costs no system call when the directory entry carries its kind. Some file systems report
// DT_UNKNOWN, and then the entry itself is queried; nothing is returned when that fails, for
// instance because the entry was removed meanwhile.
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
        // close may overwrite errno, so the cause is saved first. The descriptor must be closed
        // here because fdopendir takes it over only on success.
        const int code = errno;
        ::close(fd);
        return make_error(os_error_text(code));
    }
    return dir;
}

#ifndef __APPLE__
// The type the mount table names for the file system of device dev; nothing when the table cannot be read
// or has no such line. A line reads "<id> <parent> <major>:<minor> <root> <mount point> <options>
// [<optional fields>] - <type> <source> <super options>".
std::optional<std::string> mount_table_type(dev_t dev) {
    const auto table = read_file("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    const std::string device = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string_view rest = *table;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t first = line.find(' ');
        const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        // For device 0:31 the line "36 25 0:31 / /run rw shared:4 - tmpfs tmpfs rw" gives first 2
        // and second 5, so the text compared is "0:31 " with its blank. That blank keeps device
        // 0:3 from matching 0:31.
        if (second == std::string_view::npos || line.substr(second + 1, device.size() + 1) != device + " ") continue;
        // The number of optional fields varies, so the type is found by the separator instead of
        // by counting fields.
        const size_t separator = line.find(" - ", second);
        if (separator == std::string_view::npos) continue;
        const std::string_view type = line.substr(separator + 3);
        return std::string(type.substr(0, type.find(' ')));
    }
    return std::nullopt;
}
#endif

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
    // Relies on join_path ending its result with name: "/a/b" with name "b" gives offset 3.
    const char* child = path.c_str() + (path.size() - name.size());  // the name, NUL-terminated
    auto dir = stream_over(::openat(::dirfd(stream_of(handle_)), child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::move(dir).take_error();
    return Directory(reinterpret_cast<intptr_t>(*dir), std::move(path));
}

std::optional<std::string> Directory::mounted_file_system_type(std::string_view name) const {
#ifdef __APPLE__
    (void)name;
    return std::nullopt;
#else
    const std::string child(name);
    const int parent = ::dirfd(stream_of(handle_));
    struct statx entry {};
    if (::statx(parent, child.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &entry) != 0) return std::nullopt;
    const dev_t device = makedev(entry.stx_dev_major, entry.stx_dev_minor);
    // The mask says whether the kernel reports this attribute at all; only then does a clear bit
    // mean that the entry is no mount root.
    if (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        if (!(entry.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return std::nullopt;
    } else {
        // A kernel that does not mark mounts (before 5.8): another device than the parent's is one.
        struct stat own {};
        if (::fstat(parent, &own) != 0 || device == own.st_dev) return std::nullopt;
    }
    // A descriptor that only names the entry: opening it for reading would trigger an automount.
    const int fd = ::openat(parent, child.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct statfs fs {};
    const int rc = ::fstatfs(fd, &fs);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    const std::string_view type = linux_file_system_name(static_cast<uint32_t>(fs.f_type));
    // devtmpfs reports the same number as tmpfs or ramfs, so the mount table has to tell them
    // apart. Without a matching line there, the name from the number stands.
    if (type == "tmpfs" || type == "ramfs") {
        if (auto named = mount_table_type(device)) return named;
    }
    return std::string(type);
#endif
}

void Directory::list(DirListing& out) {
    out.names.clear();
    out.items.clear();
    DIR* dir = stream_of(handle_);
    ::rewinddir(dir);
    // readdir returns null both at the end and on an error, so an error simply ends the listing.
    while (const dirent* entry = ::readdir(dir)) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        const auto kind = entry_kind(dir, entry);
        if (!kind) continue;
        const size_t len = std::strlen(entry->d_name);
        // The offset is the buffer's size before the append: "ab" then "cde" gives 0 and 2.
        // Offsets, unlike pointers, stay valid when the buffer grows.
        out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint16_t>(len), *kind});
        out.names.append(entry->d_name, len);
    }
}

void Directory::close() {
    if (handle_ != 0) ::closedir(stream_of(handle_));
    handle_ = 0;
}

}  // namespace norvex::sys
