// A mutex the thread-safety analysis knows (the standard library's carries no annotations) and the scoped
// lock that holds it; data a Mutex guards is marked GUARDED_BY(it).
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.hpp"

namespace norvex {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

    // Lets go of the mutex until `condition` is notified (or wakes spuriously), then holds it again: the
    // caller tests its condition in a loop around it.
    void wait(std::condition_variable& condition) REQUIRES(this) {
        std::unique_lock held(mutex_, std::adopt_lock);
        condition.wait(held);
        held.release();
    }

private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace norvex
