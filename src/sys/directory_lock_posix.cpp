/*
 * Holds the lock as an exclusive flock on a descriptor of the directory, which the lock object
 * owns until release closes it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys/directory_lock.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

Result<DirectoryLock> DirectoryLock::acquire(const std::string& dir) {
    if (auto checked = check_no_nul(dir); !checked) return std::move(checked).take_error();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    // The object owns fd from here, so a failed flock closes it on return.
    DirectoryLock lock(fd);
    int rc;
    // A signal can interrupt the wait with EINTR; the wait then starts again.
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return make_error(os_error_text(errno));
    return lock;
}

// Closing the only descriptor of the open directory drops its lock.
void DirectoryLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace norvex::sys
