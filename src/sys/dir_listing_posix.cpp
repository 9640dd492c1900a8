#include "dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace norvex::sys {

namespace {

std::atomic<std::shared_ptr<const DirOpenFault>> g_dir_open_fault;

std::optional<int> injected_open_error(const std::string& path) {
    const auto fault = g_dir_open_fault.load(std::memory_order_acquire);
    if (!fault || !*fault) return std::nullopt;
    return (*fault)(path);
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::optional<EntryKind> kind_from_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

std::optional<EntryKind> entry_kind(DIR* dir, const dirent* entry) {
    switch (entry->d_type) {
        case DT_DIR: return EntryKind::Directory;
        case DT_LNK: return EntryKind::Symlink;
        case DT_UNKNOWN: break;
        default: return EntryKind::Other;
    }
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return kind_from_mode(st.st_mode);
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

Result<void> list_directory(const std::string& path, DirListing& out) {
    out.names.clear();
    out.items.clear();
    if (auto injected = injected_open_error(path)) return make_error(os_error_text(*injected));

    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        const int code = errno;
        close(fd);
        return make_error(os_error_text(code));
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        const auto kind = entry_kind(dir.get(), entry);
        if (!kind) continue;
        const size_t len = std::strlen(entry->d_name);
        out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint16_t>(len), *kind});
        out.names.append(entry->d_name, len);
    }
    return {};
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void set_dir_open_fault(DirOpenFault fault) {
    std::shared_ptr<const DirOpenFault> stored;
    if (fault) stored = std::make_shared<const DirOpenFault>(std::move(fault));
    g_dir_open_fault.store(std::move(stored), std::memory_order_release);
}

}  // namespace norvex::sys
