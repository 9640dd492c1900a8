#include "daemon/snapshot_lock.hpp"

namespace norvex {

void RwLockCore::lock_shared() {
    std::unique_lock lock(mutex_);
    readers_may_enter_.wait(lock, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
}

void RwLockCore::unlock_shared() {
    std::lock_guard lock(mutex_);
    if (--readers_ == 0 && writers_waiting_ != 0) writer_may_enter_.notify_one();
}

void RwLockCore::lock() {
    std::unique_lock lock(mutex_);
    ++writers_waiting_;
    writer_may_enter_.wait(lock, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
}

void RwLockCore::unlock() {
    std::lock_guard lock(mutex_);
    writer_active_ = false;
    if (writers_waiting_ != 0) {
        writer_may_enter_.notify_one();
    } else {
        readers_may_enter_.notify_all();
    }
}

uint32_t RwLockCore::waiting_writers() {
    std::lock_guard lock(mutex_);
    return writers_waiting_;
}

}  // namespace norvex
