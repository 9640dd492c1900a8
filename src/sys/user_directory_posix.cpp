#include "sys/user_directory.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "sys/files.hpp"
#include "sys/private_dir.hpp"

namespace norvex::sys {
namespace {

constexpr const char* kHomeDirectoryName = ".norvex";
constexpr const char* kSharedFallbackPrefix = "/tmp/norvex-";

// The home directory the password database names for uid; HOME is not read, as it differs between
// sessions and anyone who starts us may set it.
std::optional<std::string> password_home(uid_t uid) {
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        return std::string(entry.pw_dir);
    }
}

// Others cannot create a name inside it: ours, and writable by no group or other user.
bool is_usable_home(const std::string& home, uid_t uid) {
    if (home.empty() || home.front() != '/') return false;
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string user_directory() {
    const uid_t uid = ::geteuid();
    if (auto home = password_home(uid); home && is_usable_home(*home, uid)) return join_path(*home, kHomeDirectoryName);
    return kSharedFallbackPrefix + std::to_string(uid);
}

Result<std::string> make_user_directory() {
    std::string path = user_directory();
    auto refused = [&path](const std::string& cause) { return make_error(path + ": " + cause); };
    if (auto made = create_private_directory(path); !made) {
        if (auto taken = foreign_entry_text(path)) return make_error(std::move(*taken));
        return refused(made.error());
    }
    // Ours and no link (checked above): only we could have widened it, and it is narrowed before use.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return refused(os_error_text(errno));
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return refused(os_error_text(errno));
    return path;
}

}  // namespace norvex::sys
