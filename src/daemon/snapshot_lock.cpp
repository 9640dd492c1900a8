/*
 * Keeps readers and writers apart with two counts and a flag under one mutex, which is held only
 * while these change, not while the data is used.
 */
#include "daemon/snapshot_lock.hpp"

namespace norvex {

void RwLockCore::lock_shared() {
    MutexLock held(mutex_);
    while (writer_active_ || writers_waiting_ != 0) mutex_.wait(readers_may_enter_);
    ++readers_;
}

void RwLockCore::unlock_shared() {
    MutexLock held(mutex_);
    if (--readers_ == 0 && writers_waiting_ != 0) writer_may_enter_.notify_one();
}

void RwLockCore::lock() {
    MutexLock held(mutex_);
    // Counted before waiting, since this count is what holds new readers back.
    ++writers_waiting_;
    while (writer_active_ || readers_ != 0) mutex_.wait(writer_may_enter_);
    --writers_waiting_;
    writer_active_ = true;
}

void RwLockCore::unlock() {
    MutexLock held(mutex_);
    writer_active_ = false;
    // Readers woken now would only wait again.
    if (writers_waiting_ != 0) {
        writer_may_enter_.notify_one();
    } else {
        readers_may_enter_.notify_all();
    }
}

uint32_t RwLockCore::waiting_writers() {
    MutexLock held(mutex_);
    return writers_waiting_;
}

}  // namespace norvex
