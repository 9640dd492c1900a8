// An advisory lock on a directory, held across processes: whoever holds it is the directory's one
// writer. On POSIX systems it is flock on the directory itself; on Windows, a lock file inside the
// directory opened without sharing, which the system deletes when it is closed. It ends when the object
// is dropped or the process ends, however it ends, so a crashed writer never leaves it taken.
//
// Exclusive and blocking. Two holders in one process exclude each other too, so a process serialises its
// own threads first (a mutex per directory) and takes this lock second. Move-only; one object is not for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace norvex::sys {

class DirectoryLock {
public:
    // Waits until the lock on the existing directory dir is free and takes it. Fails with the system's
    // text when the directory cannot be opened or locked.
    static Result<DirectoryLock> acquire(const std::string& dir);

    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    ~DirectoryLock();

private:
    explicit DirectoryLock(intptr_t handle) : handle_(handle) {}
    void release();

    intptr_t handle_ = -1;
};

}  // namespace norvex::sys
