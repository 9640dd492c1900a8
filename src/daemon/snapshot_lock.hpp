// The reader-writer lock over the daemon's shared snapshot. Writers are preferred: once a writer waits, new
// readers queue behind it, so a steady stream of searches cannot starve the volume workers (the system
// rwlock lets readers overtake waiting writers indefinitely). A writer that leaves by an exception may have
// left the data half changed: the lock is then poisoned for good, and every later holder is told so.
//
// Thread-safe. Guards are move-only and must not outlive the lock; one thread holds at most one guard of a
// lock at a time (the lock is not recursive).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace norvex {

class RwLockCore {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();
    uint32_t waiting_writers();

private:
    std::mutex mutex_;
    std::condition_variable readers_may_enter_;
    std::condition_variable writer_may_enter_;
    uint32_t readers_ = 0;
    uint32_t writers_waiting_ = 0;
    bool writer_active_ = false;
};

template <class T>
class PoisonableRwLock {
public:
    template <bool Exclusive>
    class Guard {
    public:
        using Value = std::conditional_t<Exclusive, T, const T>;

        Guard(Guard&& other) noexcept
            : lock_(std::exchange(other.lock_, nullptr)), poisoned_(other.poisoned_), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(); }

        // Whether the lock was poisoned when this guard took it; the data may then be inconsistent.
        bool poisoned() const { return poisoned_; }
        Value& operator*() const { return lock_->value_; }
        Value* operator->() const { return &lock_->value_; }

        // Lets go before the guard's end of scope.
        void release() {
            if (!lock_) return;
            if constexpr (Exclusive) {
                if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
                lock_->core_.unlock();
            } else {
                lock_->core_.unlock_shared();
            }
            lock_ = nullptr;
        }

    private:
        friend class PoisonableRwLock;
        explicit Guard(PoisonableRwLock& lock)
            : lock_(&lock), poisoned_(lock.poisoned_.load()), exceptions_(std::uncaught_exceptions()) {}
        PoisonableRwLock* lock_;
        bool poisoned_;
        int exceptions_;
    };
    using ReadGuard = Guard<false>;
    using WriteGuard = Guard<true>;

    explicit PoisonableRwLock(T value = T()) : value_(std::move(value)) {}

    ReadGuard read() {
        core_.lock_shared();
        return ReadGuard(*this);
    }
    WriteGuard write() {
        core_.lock();
        return WriteGuard(*this);
    }

    // For tests: marks the lock as if a writer had failed while holding it.
    void poison() { poisoned_.store(true); }
    // For tests: how many writers wait for the lock now.
    uint32_t waiting_writers() { return core_.waiting_writers(); }

private:
    RwLockCore core_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace norvex
