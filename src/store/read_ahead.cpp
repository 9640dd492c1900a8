#include "store/read_ahead.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace norvex {

namespace {

// Each handover carries this many blocks, so that locking costs nothing next to the caller's work.
constexpr size_t kBlocksPerRun = 16;
// How far the reads may run ahead: enough (16 MiB with 64 KiB blocks) that the caller does not stall
// when the reading thread loses its processor for a time slice on a busy machine.
constexpr size_t kRuns = 16;

struct Run {
    // Left uninitialised: a small file touches only the pages its bytes land in, not the whole ring.
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t size = 0;
    bool last = false;
    std::optional<std::string> error;
};

// The ring of runs between the reading thread (producer) and the caller (consumer).
class RunRing {
public:
    explicit RunRing(size_t run_bytes) {
        for (Run& run : runs_) {
            run.bytes = std::make_unique_for_overwrite<char[]>(run_bytes);
            run.capacity = run_bytes;
        }
    }

    Run& wait_to_fill(uint64_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return n < consumed_ + kRuns; });
        return runs_[n % kRuns];
    }

    void filled(uint64_t n) {
        std::lock_guard lock(mutex_);
        produced_ = n + 1;
        changed_.notify_all();
    }

    Run& wait_to_consume(uint64_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return n < produced_; });
        return runs_[n % kRuns];
    }

    void consumed(uint64_t n) {
        std::lock_guard lock(mutex_);
        consumed_ = n + 1;
        changed_.notify_all();
    }

private:
    std::array<Run, kRuns> runs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t produced_ = 0;
    uint64_t consumed_ = 0;
};

void fill_runs(sys::File& file, size_t block_size, RunRing& ring) {
    for (uint64_t n = 0;; ++n) {
        Run& run = ring.wait_to_fill(n);
        run.size = 0;
        run.last = false;
        run.error.reset();
        while (run.size < run.capacity) {
            auto got = file.read_some({run.bytes.get() + run.size, std::min(block_size, run.capacity - run.size)});
            if (!got) {
                run.error = got.error();
                break;
            }
            if (*got == 0) {
                run.last = true;
                break;
            }
            run.size += *got;
        }
        const bool done = run.last || run.error.has_value();
        ring.filled(n);
        if (done) return;
    }
}

}  // namespace

Result<void> read_ahead(sys::File& file, size_t block_size, const std::function<void(std::string_view)>& consume) {
    RunRing ring(block_size * kBlocksPerRun);
    std::thread reader([&] { fill_runs(file, block_size, ring); });
    std::optional<std::string> error;
    for (uint64_t n = 0;; ++n) {
        Run& run = ring.wait_to_consume(n);
        consume({run.bytes.get(), run.size});
        if (run.error) error = run.error;
        const bool done = run.last || run.error.has_value();
        ring.consumed(n);
        if (done) break;
    }
    reader.join();
    if (error) return make_error(*error);
    return {};
}

}  // namespace norvex
