#include "daemon/volume_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/unicode.hpp"
#include "daemon/compaction.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/rebuild.hpp"
#include "daemon/volume_errors.hpp"
#include "live/compaction.hpp"
#include "live/wal.hpp"
#include "protocol/daemon_ids.hpp"
#include "protocol/daemon_paths.hpp"

namespace norvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleIteration = std::chrono::milliseconds(100);

std::string journal_id_text(uint64_t id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(16, '0');
    for (size_t i = 16; i-- > 0; id >>= 4) text[i] = kDigits[id & 0xF];
    return text;
}

VolumeIndexCheckpoint checkpoint_after(const ContinuousJob& job, const JournalChangeBatch& batch) {
    VolumeIndexCheckpoint next = job.checkpoint;
    next.journal_id = journal_id_text(batch.journal_id);
    next.next_usn = std::to_string(batch.next_usn);
    return next;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Shows a successful read on the volume; false when the loop must end (lock poisoned, volume gone).
bool show_read(DaemonState& state, const std::string& root, SearchFreshnessPhase shown) {
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return false;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end()) return false;
    volume->error = std::nullopt;
    volume->freshness_phase = shown;
    volume->continuous = true;
    return true;
}

// next: the loop goes on. end: the volume cannot be kept current by any worker (its journal cannot be
// used, a lock or the volume is gone). stale: a failure is recorded on the volume, and a replacement of
// the volume ("REFRESH") can be kept current again.
enum class Step { next, end, stale };

// A journal error is recorded; the ones a rebuild cures start one, whose job replaces this one.
Step handle_journal_error(ContinuousJob& job, DaemonState& state, const StopFlag& stop, const JournalError& error) {
    set_volume_error(state, job.root, journal_error_reason(error));
    if (error.kind == JournalErrorKind::UnsupportedFs || error.kind == JournalErrorKind::Permission) return Step::end;
    auto rebuilt = rebuild_volume_in_background(state, job.root, stop);
    if (!rebuilt) {
        set_rebuild_failure(state, job.root, rebuilt.error());
        return Step::stale;
    }
    job = std::move(*rebuilt);
    return Step::next;
}

using OverlayHandle = std::shared_ptr<const ContinuousOverlay>;

// The job's overlay with the changes applied, or null when there are none; a failure is recorded.
std::optional<OverlayHandle> apply(const ContinuousJob& job, DaemonState& state, std::span<const UsnChange> changes) {
    if (changes.empty()) return OverlayHandle();
    auto applied = job.live.overlay->apply_changes(changes);
    if (!applied) {
        set_volume_error(state, job.root, reason_code_for_error(applied.error()));
        return std::nullopt;
    }
    return std::move(*applied);
}

// Appends the batch to the volume's write-ahead log; the job then stands at next.
Result<void> persist(ContinuousJob& job, std::span<const UsnChange> changes, const VolumeIndexCheckpoint& next) {
    const GenerationStore store(daemon_volume_cache_path(job.drive_letter).string());
    auto persisted =
        persist_change_batch(store.dir(), *job.live.active_generation_id, *job.live.checkpoint, changes, next);
    if (!persisted) return std::move(persisted).take_error();
    job.live.checkpoint = next;
    job.checkpoint = next;
    job.live.pending_changes = saturating_add(job.live.pending_changes, changes.size());
    job.live.wal_durable_len = *persisted;
    return {};
}

// Shows the persisted batch on the volume, with its overlay (if it has changes) under a new revision;
// whether a compaction is now due.
bool publish(ContinuousJob& job, DaemonSnapshot& snapshot, SnapshotVolume& volume, OverlayHandle overlay) {
    const bool changed = overlay != nullptr;
    if (changed) {
        job.live.overlay = std::move(overlay);
        job.live.index_revision = new_revision_id();
    }
    volume.live = job.live;
    volume.error = std::nullopt;
    volume.continuous = true;
    volume.freshness_phase = SearchFreshnessPhase::Watching;
    // Only the journal position moved: the revision and the update times stay.
    if (!changed) return false;

    const std::string now = now_unix_ms_text();
    volume.database = job.live.overlay;
    volume.last_successful_update_at_unix_ms = now;
    volume.last_observed_change_at_unix_ms = now;
    const bool due = compaction_due(job.live, *job.live.overlay);
    if (due) volume.freshness_phase = SearchFreshnessPhase::Compacting;
    snapshot.index_revision = job.live.index_revision;
    snapshot.last_successful_update_at_unix_ms = now;
    return due;
}

// Persists and publishes the batch under the volume's writer mutex and the snapshot lock, then compacts
// the volume when that is due.
Step persist_and_publish(ContinuousJob& job, DaemonState& state, std::span<const UsnChange> changes,
                         const VolumeIndexCheckpoint& next, OverlayHandle overlay) {
    auto writer = volume_writer_lock(state.writer_locks, job.root);
    if (!writer) return Step::end;
    const WriterHold writing(**writer);
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return Step::end;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), job.root);
    if (volume == volumes.end()) return Step::end;
    // Replaced while the batch was read: the next iteration takes the replacement over instead.
    if (volume->live.index_revision != job.live.index_revision) return Step::next;

    if (auto persisted = persist(job, changes, next); !persisted) {
        snapshot.release();
        set_volume_error(state, job.root, reason_code_for_error(persisted.error()));
        return Step::stale;
    }
    const bool due = publish(job, *snapshot, *volume, std::move(overlay));
    snapshot.release();

    if (due && !compact_volume(writing, job, state)) return Step::stale;
    return Step::next;
}

Step run_iteration(ContinuousJob& job, DaemonState& state, const StopFlag& stop) {
    adopt_volume_state(job, state);
    const Clock::time_point started = Clock::now();
    auto batch = job.journal.next_batch(job.checkpoint, job.pending_renames);
    if (!batch) return handle_journal_error(job, state, stop, batch.error());

    const VolumeIndexCheckpoint next = checkpoint_after(job, *batch);
    const bool idle = batch->changes.empty() && next == *job.live.checkpoint;
    if (!show_read(state, job.root, idle ? SearchFreshnessPhase::Watching : SearchFreshnessPhase::CatchingUp))
        return Step::end;
    if (idle) {
        job.checkpoint = next;
        std::this_thread::sleep_until(started + kIdleIteration);
        return Step::next;
    }

    auto overlay = apply(job, state, batch->changes);
    if (!overlay) return Step::stale;
    return persist_and_publish(job, state, batch->changes, next, std::move(*overlay));
}

// The job for the volume once something replaced its stale state with one the journal can continue from
// (no error, a checkpoint and a generation), prepared as at daemon start; nothing when the daemon stops,
// the volume has no writer lock, the snapshot lock is poisoned or the volume left the list. Looks every
// idle iteration, as a running loop reads.
std::optional<ContinuousJob> await_replacement(DaemonState& state, const std::string& root, const StopFlag& stop) {
    // Without its writer lock nothing can replace the volume.
    if (!volume_writer_lock(state.writer_locks, root)) return std::nullopt;
    while (!stop.load()) {
        {
            WriteGuard snapshot(state.snapshot);
            if (snapshot.poisoned()) return std::nullopt;
            auto& volumes = snapshot->volumes;
            auto volume = find_volume_state(volumes, volumes.begin(), root);
            if (volume == volumes.end()) return std::nullopt;
            if (!volume->error)
                if (std::optional<VolumeWorkerJob> job = prepare_continuous_job(*volume))
                    return std::get<ContinuousJob>(std::move(*job));
        }
        std::this_thread::sleep_for(kIdleIteration);
    }
    return std::nullopt;
}

// Records the unexpected end of a loop, unless an earlier failure already explains it.
void record_unexpected_end(DaemonState& state, const std::string& root) {
    VolumeError error = reason_code_for_error(root + " continuous reader 意外退出");
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end() || volume->error) return;
    volume->error = std::move(error);
    volume->continuous = false;
    volume->freshness_phase = SearchFreshnessPhase::Degraded;
}

}  // namespace

void adopt_volume_state(ContinuousJob& job, DaemonState& state) {
    ReadGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return;
    const auto& volumes = snapshot->volumes;
    auto volume = std::find_if(volumes.begin(), volumes.end(),
                               [&](const SnapshotVolume& v) { return unicode::ascii_equal_ignoring_case(v.root, job.root); });
    if (volume == volumes.end() || volume->live.index_revision == job.live.index_revision) return;
    if (!volume->live.checkpoint || !volume->live.active_generation_id) return;
    job.live = volume->live;
    if (!job.live.overlay) job.live.overlay = std::make_shared<const ContinuousOverlay>(volume->database);
    job.checkpoint = *volume->live.checkpoint;
    job.pending_renames.clear();
}

bool run_journal_loop(ContinuousJob job, DaemonState& state, const StopFlag& stop) {
    reserve_wal_buffer(kWorkerWalBufferBytes);
    while (!stop.load()) {
        const Step step = run_iteration(job, state, stop);
        if (step != Step::next) return step == Step::stale;
    }
    return false;
}

void run_volume_worker(VolumeWorkerJob job, DaemonState& state, const StopFlag& stop) {
    std::string root = std::visit([](const auto& j) { return j.root; }, job);
    std::optional<ContinuousJob> continuous;
    bool stale = false;
    if (auto* rebuild = std::get_if<RebuildJob>(&job)) {
        auto rebuilt = rebuild_volume_in_background(state, rebuild->root, stop);
        if (rebuilt) {
            continuous = std::move(*rebuilt);
        } else {
            set_rebuild_failure(state, root, rebuilt.error());
            stale = true;
        }
    } else {
        continuous = std::get<ContinuousJob>(std::move(job));
    }
    // A volume left stale by a failure is taken up again once something replaced it.
    for (;;) {
        if (continuous) stale = run_journal_loop(std::move(*continuous), state, stop);
        if (!stale) break;
        continuous = await_replacement(state, root, stop);
        if (!continuous) break;
    }
    if (!stop.load()) record_unexpected_end(state, root);
}

VolumeWorkers::~VolumeWorkers() {
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.detach();
}

void VolumeWorkers::join() {
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

VolumeWorkers start_volume_workers(std::shared_ptr<DaemonState> state, std::vector<VolumeWorkerJob> jobs,
                                   std::shared_ptr<const StopFlag> stop) {
    VolumeWorkers workers;
    for (VolumeWorkerJob& job : jobs) {
        try {
            workers.threads_.emplace_back([state, stop, job = std::move(job)]() mutable {
                // A failure that escapes ends this worker only; its volume keeps what it last published.
                try {
                    run_volume_worker(std::move(job), *state, *stop);
                } catch (...) {
                }
            });
        } catch (const std::system_error& error) {
            log_err(std::string("volume worker 线程创建失败: ") + error.what());
            std::_Exit(1);
        }
    }
    return workers;
}

}  // namespace norvex
