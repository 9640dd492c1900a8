// The reader-writer lock over the daemon's shared snapshot. Writers are preferred: once a writer waits, new
// readers queue behind it, so a steady stream of searches cannot starve the volume workers (the system
// rwlock lets readers overtake waiting writers indefinitely). A writer that leaves by an exception may have
// left the data half changed: the lock is then poisoned for good, and every later holder is told so.
//
// The data is reached only through a guard, which the caller constructs over the lock (the thread-safety
// analysis follows a guard declared in the caller's scope, not one returned by a function). Thread-safe;
// one thread holds at most one guard of a lock at a time (the lock is not recursive).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace norvex {

class RwLockCore {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();
    uint32_t waiting_writers();

private:
    Mutex mutex_;
    std::condition_variable readers_may_enter_;
    std::condition_variable writer_may_enter_;
    uint32_t readers_ GUARDED_BY(mutex_) = 0;
    uint32_t writers_waiting_ GUARDED_BY(mutex_) = 0;
    bool writer_active_ GUARDED_BY(mutex_) = false;
};

template <class T>
class ReadGuard;
template <class T>
class WriteGuard;

template <class T>
class CAPABILITY("rwlock") PoisonableRwLock {
public:
    explicit PoisonableRwLock(T value = T()) : value_(std::move(value)) {}

    // For tests: marks the lock as if a writer had failed while holding it.
    void poison() { poisoned_.store(true); }
    // For tests: how many writers wait for the lock now.
    uint32_t waiting_writers() { return core_.waiting_writers(); }

private:
    friend class ReadGuard<T>;
    friend class WriteGuard<T>;

    void lock_shared() ACQUIRE_SHARED() { core_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { core_.unlock_shared(); }
    void lock() ACQUIRE() { core_.lock(); }
    void unlock() RELEASE() { core_.unlock(); }

    RwLockCore core_;
    std::atomic<bool> poisoned_{false};
    T value_ GUARDED_BY(this);
};

// Holds the lock shared from construction until release() or the end of its scope.
template <class T>
class SCOPED_CAPABILITY ReadGuard {
public:
    explicit ReadGuard(PoisonableRwLock<T>& lock) ACQUIRE_SHARED(lock) : lock_(&lock) {
        lock.lock_shared();
        poisoned_ = lock.poisoned_.load();
    }
    ~ReadGuard() RELEASE() { release(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    // Whether the lock was poisoned when this guard took it; the data may then be inconsistent.
    bool poisoned() const { return poisoned_; }
    // Only while held: the guard exists only while it holds the lock, up to release().
    const T& operator*() const NO_THREAD_SAFETY_ANALYSIS { return lock_->value_; }
    const T* operator->() const NO_THREAD_SAFETY_ANALYSIS { return &lock_->value_; }

    // Lets go before the guard's end of scope.
    void release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (!lock_) return;
        lock_->unlock_shared();
        lock_ = nullptr;
    }

private:
    PoisonableRwLock<T>* lock_;
    bool poisoned_ = false;
};

// Holds the lock exclusively from construction until release() or the end of its scope; an exception
// that leaves the scope while it holds the lock poisons the lock.
template <class T>
class SCOPED_CAPABILITY WriteGuard {
public:
    explicit WriteGuard(PoisonableRwLock<T>& lock) ACQUIRE(lock)
        : lock_(&lock), exceptions_(std::uncaught_exceptions()) {
        lock.lock();
        poisoned_ = lock.poisoned_.load();
    }
    ~WriteGuard() RELEASE() { release(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    // Whether the lock was poisoned when this guard took it; the data may then be inconsistent.
    bool poisoned() const { return poisoned_; }
    // Only while held, as for ReadGuard.
    T& operator*() const NO_THREAD_SAFETY_ANALYSIS { return lock_->value_; }
    T* operator->() const NO_THREAD_SAFETY_ANALYSIS { return &lock_->value_; }

    // Lets go before the guard's end of scope.
    void release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (!lock_) return;
        if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
        lock_->unlock();
        lock_ = nullptr;
    }

private:
    PoisonableRwLock<T>* lock_;
    bool poisoned_ = false;
    int exceptions_;
};

}  // namespace norvex
