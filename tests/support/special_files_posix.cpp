/*
 * Builds and removes directory chains through descriptors, opening or creating each level relative
 * to its parent's, so that no call gets a path longer than dir or a single name.
 */
#include "support/special_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace norvex::testing {

bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool make_deep_chain(const std::string& dir, const std::string& name, int depth, const std::string& leaf) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
        // A name that already exists fails mkdirat and with it the whole call; levels made before
        // it stay on disk.
        const int child = ::mkdirat(fd, name.c_str(), 0700) == 0 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = child;
    }
    if (fd < 0) return false;
    const int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    if (file < 0) return false;
    ::close(file);
    return true;
}

void remove_deep_chain(const std::string& dir, const std::string& name, int depth, const std::string& leaf) {
    // fds[i] is the directory at level i, all held open to the end; a failed open leaves -1 last.
    std::vector<int> fds{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int level = 0; level < depth && fds.back() >= 0; ++level)
        fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.back() >= 0) ::unlinkat(fds.back(), leaf.c_str(), 0);
    // Deepest first, as rmdir needs an empty directory: depth 2 removes through fds[1], then
    // fds[0].
    for (size_t i = fds.size() - 1; i > 0; --i) {
        if (fds[i - 1] >= 0) ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

bool give_to_user(const std::string& path, uint32_t id) { return ::lchown(path.c_str(), id, id) == 0; }

}  // namespace norvex::testing
