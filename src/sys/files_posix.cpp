/*
 * Implements the file layer on POSIX descriptors. Operations that take a path pass
 * refused_operation first and then make their system calls, while those on an open File ask only
 * injected_error, with the path kept from opening. The open functions differ only in their flags
 * and share open_with, which hands back a File owning the descriptor. Failures travel through
 * errno into one error text, so errno has to be read before another call can change it. Creating
 * directories and renaming both end in sync_directory, which makes the new names durable.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "sys/fault.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

namespace {

Error os_error(int code) { return make_error(os_error_text(code)); }

// Reads errno when called, so nothing that may set errno can come between the failed call and this
// one.
Error last_os_error() { return os_error(errno); }

Error code_error(const std::error_code& ec) { return os_error(ec.value()); }

int fd_of(intptr_t handle) { return static_cast<int>(handle); }

// stat or lstat of path; nothing when it does not exist.
Result<std::optional<FileStatus>> status_of(const std::string& path, int (*query)(const char*, struct stat*)) {
    if (auto e = refused_operation(FileOp::query_status, path)) return std::move(*e);
    struct stat st {};
    if (query(path.c_str(), &st) != 0) {
        // ENOTDIR counts as absence too: "a/b" cannot exist when "a" is a regular file. Other
        // failures, such as EACCES, stay errors.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStatus>{};
        return last_os_error();
    }
    FileStatus status;
    // The link case arises only through lstat, since stat reports what the link points to.
    status.kind = S_ISREG(st.st_mode)   ? FileKind::regular
                  : S_ISDIR(st.st_mode) ? FileKind::directory
                  : S_ISLNK(st.st_mode) ? FileKind::link
                                        : FileKind::other;
    status.size = static_cast<uint64_t>(st.st_size);
    status.names = static_cast<uint64_t>(st.st_nlink);
    return std::optional<FileStatus>{status};
}

}  // namespace

std::string os_error_text(int code) {
    // For example, code 2 (ENOENT) gives "No such file or directory (os error 2)" on Linux.
    return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string not_found_text() { return os_error_text(ENOENT); }

Result<void> check_no_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return os_error(EINVAL);
    return {};
}

std::string absolute_path(std::string_view path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    if (ec) return std::string(path);
    // Normalising works on the text alone: with working directory "/work", "a/../b" becomes
    // "/work/b". Symbolic links are not resolved and the path need not exist.
    return absolute.lexically_normal().string();
}

Result<std::optional<FileStatus>> query_status(const std::string& path) { return status_of(path, ::stat); }

Result<std::optional<FileStatus>> query_link_status(const std::string& path) { return status_of(path, ::lstat); }

Result<void> create_directories(const std::string& path) {
    if (auto e = refused_operation(FileOp::create_directories, path)) return std::move(*e);
    std::vector<std::string> missing;
    struct stat st {};
    // The missing levels are noted before anything is created, as afterwards they could not be
    // told from old ones. For "a/b/c" where only "a" exists, this collects "a/b/c" and "a/b", then
    // stops at "a".
    for (std::string dir = path; !dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT; dir = parent_path(dir))
        missing.push_back(dir);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(std::string(path)), ec);
    if (ec) return code_error(ec);
    // A new directory's name lives in its parent, which must reach the disk before anything published
    // inside the new directory can be relied on.
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        // Walking backwards goes from the outermost new directory inwards: in the example above,
        // "a" is synced for the name "a/b", then "a/b" for "a/b/c". A single relative name has no
        // parent text, so "." is synced.
        const std::string parent = parent_path(*dir);
        if (auto synced = sync_directory(parent.empty() ? "." : parent); !synced) return synced;
    }
    return {};
}

Result<void> remove_tree(const std::string& path) {
    if (auto e = refused_operation(FileOp::remove_tree, path)) return std::move(*e);
    std::error_code ec;
    // remove_all does not count a missing path as an error, and removes a symbolic link itself,
    // not its target.
    std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
    if (ec) return code_error(ec);
    return {};
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    if (auto e = refused_operation(FileOp::list_directory, path)) return std::move(*e);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_os_error();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so only an errno cleared beforehand tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite it.
    int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return os_error(read_errno);
    return names;
}

Result<void> publish_rename(const std::string& from, const std::string& to) {
    if (auto checked = check_no_nul(from); !checked) return checked;
    if (auto e = refused_operation(FileOp::rename, to, from)) return std::move(*e);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    std::string dir = parent_path(to);
    // An error from here comes after the rename has taken effect: the target is already replaced,
    // only its durability is in doubt.
    return sync_directory(dir.empty() ? "." : dir);
}

Result<void> sync_directory(const std::string& path) {
    if (auto e = refused_operation(FileOp::sync_directory, path)) return std::move(*e);
    // O_DIRECTORY makes the open fail when the path is anything but a directory.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    int rc = ::fsync(fd);
    int sync_errno = errno;
    ::close(fd);
    if (rc != 0) return os_error(sync_errno);
    return {};
}

// Opened without blocking, so that a named pipe or a device in a file's place cannot hold the caller:
// only a regular file is kept, and it then reads and writes as usual.
Result<File> File::open_with(const std::string& path, int flags, FileOp op) {
    if (auto e = refused_operation(op, path)) return std::move(*e);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    // From here the File owns the descriptor, so each early return below closes it. The error is
    // built from errno before that close runs.
    File file(fd, path);
    struct stat st {};
    // Asks about the descriptor, not the path, so the answer holds for the very file opened even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return last_os_error();
    if (!S_ISREG(st.st_mode)) return make_error(std::string(kNotRegularFile));
    const int status = ::fcntl(fd, F_GETFL);
    // Clears just the one flag, keeping others such as O_APPEND.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return last_os_error();
    return file;
}

Result<File> File::create(const std::string& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, FileOp::create);
}

Result<File> File::open_read(const std::string& path) { return open_with(path, O_RDONLY, FileOp::open); }

Result<File> File::open_read_write(const std::string& path) {
    return open_with(path, O_RDWR | O_CREAT, FileOp::open);
}

Result<File> File::open_append(const std::string& path) {
    // O_NOFOLLOW guards only the last component; links in the directories above are still
    // followed. O_APPEND moves each write to the current end of the file.
    return open_with(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, FileOp::open);
}

Result<File> File::duplicate() const {
    // Both descriptors share one file position and one set of status flags, but each must be
    // closed on its own.
    const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_os_error();
    return File(fd, path_);
}

Result<void> File::write_all(std::string_view bytes) {
    if (auto e = injected_error(FileOp::write, path_)) return std::move(*e);
    while (!bytes.empty()) {
        // write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
        // last 4. After an error, the bytes already taken stay in the file.
        ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return os_error(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<size_t> File::read_some(std::span<char> buffer) {
    if (auto e = injected_error(FileOp::read, path_)) return std::move(*e);
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
        // May be fewer bytes than asked for before the end is reached, so callers such as
        // read_file loop until 0. An empty buffer also gives 0.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

Result<void> File::read_exact_at(uint64_t offset, std::span<char> buffer) {
    if (auto e = injected_error(FileOp::read, path_)) return std::move(*e);
    while (!buffer.empty()) {
        // pread leaves the file position alone. If 8 bytes are wanted at offset 100 and 5 arrive,
        // the next round asks for 3 at 105.
        ssize_t n = ::pread(fd_of(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // The file ended before the buffer was full.
        if (n == 0) return os_error(EIO);
        buffer = buffer.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

Result<uint64_t> File::position() {
    if (auto e = injected_error(FileOp::seek, path_)) return std::move(*e);
    off_t pos = ::lseek(fd_of(handle_), 0, SEEK_CUR);
    if (pos < 0) return last_os_error();
    return static_cast<uint64_t>(pos);
}

Result<void> File::seek(uint64_t offset) {
    if (auto e = injected_error(FileOp::seek, path_)) return std::move(*e);
    if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return last_os_error();
    return {};
}

Result<uint64_t> File::length() {
    if (auto e = injected_error(FileOp::query_status, path_)) return std::move(*e);
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return last_os_error();
    return static_cast<uint64_t>(st.st_size);
}

Result<void> File::set_length(uint64_t length) {
    if (auto e = injected_error(FileOp::set_length, path_)) return std::move(*e);
    // Growing the file fills the new part with zeros; the file position does not move, even when
    // it ends up past the new end.
    if (::ftruncate(fd_of(handle_), static_cast<off_t>(length)) != 0) return last_os_error();
    return {};
}

Result<void> File::sync() {
    if (auto e = injected_error(FileOp::sync, path_)) return std::move(*e);
#ifdef __APPLE__
    // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC reaches stable storage.
    if (::fcntl(fd_of(handle_), F_FULLFSYNC) == 0) return {};
#endif
    // On macOS this is the fallback for when F_FULLFSYNC fails, as on file systems that do not
    // support it.
    if (::fsync(fd_of(handle_)) != 0) return last_os_error();
    return {};
}

Result<void> File::close() {
    if (handle_ < 0) return {};
    int rc = ::close(fd_of(handle_));
    // Cleared even when close failed, so that the destructor or a second close cannot close a
    // number the system may since have given to another file.
    handle_ = -1;
    if (rc != 0 && errno != EINTR) return last_os_error();
    return {};
}

}  // namespace norvex::sys
