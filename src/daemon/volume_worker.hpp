// The volume workers: one thread per job that keeps one volume's search data current from its journal
// source. Each batch is read, applied to a copy of the overlay, made durable in the volume's write-ahead log
// and then published; thresholds trigger a compaction, and a journal that cannot be continued a background
// rebuild. Failures are recorded on the volume, which keeps serving what was last published. After a
// failure that leaves the volume stale (a failed rebuild, batch, persist or compaction) the worker waits
// until the volume is replaced by a state it can continue ("REFRESH" restored or rebuilt it) and keeps
// that current; after any other end (the journal cannot be used, a lock or the volume is gone) it ends.
//
// A job belongs to its worker thread alone. Lock order as everywhere in the daemon: the volume's writer
// mutex, then the snapshot lock; the journal read and the overlay copy run without either.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"

namespace norvex {

// Room reserved once per worker thread in its write-ahead-log encoding buffer.
inline constexpr size_t kWorkerWalBufferBytes = 1'280'000;

// Takes over the volume's published state when something else replaced it (its revision differs) and it
// has a checkpoint and an active generation; otherwise leaves the job as it is.
void adopt_volume_state(ContinuousJob& job, DaemonState& state) EXCLUDES(state.snapshot);

// Reads, persists and publishes batches until the stop flag is set or the volume cannot be kept current;
// true when it ended on a failure that left the volume stale, which a replacement can cure.
bool run_journal_loop(ContinuousJob job, DaemonState& state, const StopFlag& stop) EXCLUDES(state.snapshot);

// A rebuild job rebuilds first; then the journal loop, taken up again on each replacement of a stale
// volume. A worker that ended without a stop and without a recorded error leaves "<root> continuous reader
// 意外退出" on the volume.
void run_volume_worker(VolumeWorkerJob job, DaemonState& state, const StopFlag& stop) EXCLUDES(state.snapshot);

// The running workers. join() waits for them in start order; workers not joined when this goes away are
// left to run until the process ends (each holds its own handles to the state and the stop flag), as on
// the daemon's way out after a failed start.
class VolumeWorkers {
public:
    VolumeWorkers() = default;
    VolumeWorkers(VolumeWorkers&&) = default;
    VolumeWorkers& operator=(VolumeWorkers&&) = delete;
    ~VolumeWorkers();

    // Waits for every worker without a time limit; the stop flag must be set for them to end.
    void join();
    size_t size() const { return threads_.size(); }

private:
    friend VolumeWorkers start_volume_workers(std::shared_ptr<DaemonState>, std::vector<VolumeWorkerJob>,
                                              std::shared_ptr<const StopFlag>);
    std::vector<std::thread> threads_;
};

// One thread per job, in job order. A thread that cannot be made ends the process with status 1.
VolumeWorkers start_volume_workers(std::shared_ptr<DaemonState> state, std::vector<VolumeWorkerJob> jobs,
                                   std::shared_ptr<const StopFlag> stop);

}  // namespace norvex
