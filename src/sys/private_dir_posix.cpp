/*
 * Creates and checks private directories by looking at a path's own entry with lstat. The queries
 * share own_entry, which has three outcomes: an error, an empty optional for a missing path, or a
 * filled stat; callers rule out the first two before reading the stat. Creation ends in the
 * directory check, so new and existing directories meet the same rules.
 */
#include "sys/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fault.hpp"
#include "sys/files.hpp"

namespace norvex::sys {
namespace {

Error os_error(int code) { return make_error(os_error_text(code)); }

// lstat of the path after the NUL check and the fault hook; nothing when it does not exist.
Result<std::optional<struct stat>> own_entry(const std::string& path, FileOp op) {
    if (auto checked = check_no_nul(path); !checked) return std::move(checked).take_error();
    if (auto cause = injected_fault(op, path)) return make_error(std::move(*cause));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>{};
        return os_error(errno);
    }
    return std::optional<struct stat>{st};
}

}  // namespace

Result<void> create_private_directory(const std::string& path) {
    if (auto checked = check_no_nul(path); !checked) return checked;
    if (auto cause = injected_fault(FileOp::create_directories, path)) return make_error(std::move(*cause));
    // EEXIST passes because the name may belong to a directory, a file or a link; the check below
    // decides which is acceptable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    return check_own_directory(path);
}

Result<void> check_own_directory(const std::string& path) {
    auto entry = own_entry(path, FileOp::query_status);
    if (!entry) return std::move(entry).take_error();
    if (!*entry) return os_error(ENOENT);
    const struct stat& st = **entry;
    // A link is not a directory either, so testing it first is what yields ELOOP instead of
    // ENOTDIR.
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    if (st.st_uid != ::geteuid()) return os_error(EPERM);
    return {};
}

std::optional<std::string> foreign_entry_text(const std::string& path) {
    auto entry = own_entry(path, FileOp::query_status);
    if (!entry || !*entry) return std::nullopt;
    const struct stat& st = **entry;
    // Ownership comes first: another user's link is reported as taken by that user, not as a link.
    if (st.st_uid != ::geteuid()) return taken_by_other_user_text(path, static_cast<uint32_t>(st.st_uid));
    if (S_ISLNK(st.st_mode)) return link_text(path);
    return std::nullopt;
}

Result<std::optional<uint64_t>> own_regular_file_size(const std::string& path) {
    auto entry = own_entry(path, FileOp::query_status);
    if (!entry) return std::move(entry).take_error();
    // An unsuitable entry is a success without a size, while an empty file of this user gives 0.
    if (!*entry || !S_ISREG((*entry)->st_mode) || (*entry)->st_uid != ::geteuid()) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{static_cast<uint64_t>((*entry)->st_size)};
}

}  // namespace norvex::sys
