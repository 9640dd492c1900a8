#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<void> list_entries(const std::string& path, DirListing& out) {
    out.names.clear();
    out.items.clear();
    if (auto checked = check_no_nul(path); !checked) return checked;
    if (auto cause = injected_fault(FileOp::list_directory, path)) return make_error(std::move(*cause));

    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return make_error(os_error_text(code));
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        const auto kind = entry_kind(dir.get(), entry);
        if (!kind) continue;
        const size_t len = std::strlen(entry->d_name);
        out.items.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint16_t>(len), *kind});
        out.names.append(entry->d_name, len);
    }
    return {};
}

}  // namespace norvex::sys
