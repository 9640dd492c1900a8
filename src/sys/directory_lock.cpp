// The parts of the directory lock that every platform shares.
#include "sys/directory_lock.hpp"

#include <utility>

namespace norvex::sys {

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

}  // namespace norvex::sys
