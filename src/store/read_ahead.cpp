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
    // Made when the run is first filled and left uninitialised: a small file allocates one run and touches
    // only the pages its bytes land in.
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
        for (Run& run : runs_) run.capacity = run_bytes;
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

// Fills one run from the file; whether the file ended or failed in it.
bool fill_run(sys::File& file, size_t block_size, Run& run) {
    if (!run.bytes) run.bytes = std::make_unique_for_overwrite<char[]>(run.capacity);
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
    return run.last || run.error.has_value();
}

void fill_runs_from(uint64_t first, sys::File& file, size_t block_size, RunRing& ring) {
    for (uint64_t n = first;; ++n) {
        const bool done = fill_run(file, block_size, ring.wait_to_fill(n));
        ring.filled(n);
        if (done) return;
    }
}

}  // namespace

Result<void> read_ahead(sys::File& file, size_t block_size, const std::function<void(std::string_view)>& consume) {
    RunRing ring(block_size * kBlocksPerRun);
    // The first run is read here: a file that ends in it needs no reading thread, which would cost more
    // than its read.
    const bool read_whole = fill_run(file, block_size, ring.wait_to_fill(0));
    ring.filled(0);
    std::thread reader;
    if (!read_whole) reader = std::thread([&] { fill_runs_from(1, file, block_size, ring); });
    std::optional<std::string> error;
    for (uint64_t n = 0;; ++n) {
        Run& run = ring.wait_to_consume(n);
        consume({run.bytes.get(), run.size});
        if (run.error) error = run.error;
        const bool done = run.last || run.error.has_value();
        ring.consumed(n);
        if (done) break;
    }
    if (reader.joinable()) reader.join();
    if (error) return make_error(*error);
    return {};
}

}  // namespace norvex
