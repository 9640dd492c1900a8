#include "daemon/volume_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/small_text.hpp"
#include "base/unicode.hpp"
#include "daemon/compaction.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/rebuild.hpp"
#include "daemon/volume_errors.hpp"
#include "live/wal.hpp"
#include "protocol/daemon_ids.hpp"
#include "protocol/daemon_paths.hpp"
#include "volume/scripted_journal.hpp"

namespace norvex {
namespace {

using Clock = std::chrono::steady_clock;

// A read of this many records or more is applied at once; a shorter one waits for the rest of its burst.
constexpr size_t kBurstRecordLimit = 16'384;
constexpr auto kBurstWait = std::chrono::milliseconds(75);
constexpr auto kIdleIteration = std::chrono::milliseconds(100);

uint8_t phase(SearchFreshnessPhase value) { return static_cast<uint8_t>(value); }

std::string journal_id_text(uint64_t id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(16, '0');
    for (size_t i = 16; i-- > 0; id >>= 4) text[i] = kDigits[id & 0xF];
    return text;
}

JournalResult<JournalChangeBatch> read_scripted_batch(ContinuousJob& job, const TestVolume& test) {
    auto read = read_scripted_journal(test, job.checkpoint, 1, job.pending_renames);
    if (!read) return std::move(read).take_error();
    return JournalChangeBatch{std::move(read->changes), read->position.journal_id, read->position.next_usn};
}

// Reads on from `from` to the journal's NextUsn of `journal`; the cursor reached, which a read may carry
// past NextUsn, is where the records end.
JournalResult<int64_t> read_up_to(sys::VolumeHandle& volume, const usn::JournalData& journal, int64_t from,
                                  std::vector<JournalRecord>& records) {
    auto range = read_journal_range(volume, journal.journal_id, journal.next_usn, from);
    if (!range) return std::move(range).take_error();
    records.insert(records.end(), std::make_move_iterator(range->records.begin()),
                   std::make_move_iterator(range->records.end()));
    return std::max(range->cursor, journal.next_usn);
}

JournalResult<JournalChangeBatch> read_volume_batch(ContinuousJob& job) {
    auto opened = open_journal_at(job.root, job.checkpoint);
    if (!opened) return std::move(opened).take_error();
    sys::VolumeHandle& volume = opened->volume;
    const usn::JournalData& journal = opened->journal;
    const int64_t cursor = opened->cursor.next_usn;

    JournalChangeBatch batch;
    batch.journal_id = journal.journal_id;
    std::vector<JournalRecord> records;
    if (cursor < journal.next_usn) {
        auto reached = read_up_to(volume, journal, cursor, records);
        if (!reached) return std::move(reached).take_error();
        batch.next_usn = *reached;
    } else {
        auto read = read_usn_journal(volume, journal.journal_id, cursor, 1, 1);
        if (!read) return std::move(read).take_error();
        if (read->next_usn < cursor) return JournalError::from_message("阻塞读取返回的 USN cursor 倒退");
        records = std::move(read->records);
        batch.next_usn = read->next_usn;
    }

    if (!records.empty() && records.size() < kBurstRecordLimit) {
        std::this_thread::sleep_for(kBurstWait);
        auto again = query_usn_journal(volume);
        if (!again) return std::move(again).take_error();
        if (auto valid = validate_cursor_against_journal(batch.journal_id, batch.next_usn, again->journal_id,
                                                         again->lowest_valid_usn, again->next_usn);
            !valid)
            return std::move(valid).take_error();
        batch.journal_id = again->journal_id;
        if (batch.next_usn < again->next_usn) {
            auto reached = read_up_to(volume, *again, batch.next_usn, records);
            if (!reached) return std::move(reached).take_error();
            batch.next_usn = *reached;
        }
    }
    batch.changes = records_to_changes(records, job.pending_renames);
    job.pending_renames.clear();
    return batch;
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
    volume->freshness_phase = phase(shown);
    volume->continuous = true;
    return true;
}

enum class Step { next, end };

// A journal error is recorded; the ones a rebuild cures start one, whose job replaces this one.
Step handle_journal_error(ContinuousJob& job, DaemonState& state, const StopFlag& stop, const JournalError& error) {
    set_volume_error(state, job.root, journal_error_reason(error));
    if (error.kind == JournalErrorKind::UnsupportedFs || error.kind == JournalErrorKind::Permission) return Step::end;
    auto rebuilt = rebuild_volume_in_background(state, job.root, stop);
    if (!rebuilt) {
        set_volume_error(state, job.root, reason_code_for_error(rebuilt.error()));
        return Step::end;
    }
    job = std::move(*rebuilt);
    return Step::next;
}

// Makes the batch durable and then publishes it, under the volume's writer mutex and the snapshot lock.
Step write_batch(ContinuousJob& job, DaemonState& state, std::vector<UsnChange>& changes,
                 const VolumeIndexCheckpoint& next) {
    std::shared_ptr<const ContinuousOverlay> overlay;
    if (!changes.empty()) {
        auto applied = job.overlay->apply_changes(changes);
        if (!applied) {
            set_volume_error(state, job.root, reason_code_for_error(applied.error()));
            return Step::end;
        }
        overlay = std::move(*applied);
    }

    auto writer = volume_writer_lock(state.writer_locks, job.root);
    if (!writer) return Step::end;
    const WriterHold writing(**writer);
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return Step::end;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), job.root);
    if (volume == volumes.end()) return Step::end;
    // Replaced while the batch was read: the next iteration takes the replacement over instead.
    if (volume->index_revision != job.index_revision) return Step::next;

    const GenerationStore store(daemon_volume_cache_path(job.drive_letter).string());
    auto persisted = persist_change_batch(store.dir(), job.active_generation_id, job.durable_checkpoint, changes, next);
    if (!persisted) {
        snapshot.release();
        set_volume_error(state, job.root, reason_code_for_error(persisted.error()));
        return Step::end;
    }

    volume->checkpoint = next;
    job.pending_change_count = saturating_add(job.pending_change_count, changes.size());
    job.wal_durable_len = *persisted;
    volume->pending_changes = job.pending_change_count;
    volume->wal_durable_len = job.wal_durable_len;
    volume->overlay_started_at_unix_secs = job.overlay_started_at_unix_secs;
    job.checkpoint = next;
    job.durable_checkpoint = next;

    if (!overlay) {
        volume->error = std::nullopt;
        volume->continuous = true;
        volume->freshness_phase = phase(SearchFreshnessPhase::Watching);
        return Step::next;
    }

    const std::string revision = new_revision_id();
    const std::string now = now_unix_ms_text();
    volume->database = overlay;
    volume->overlay = overlay;
    volume->index_revision = revision;
    volume->last_successful_update_at_unix_ms = now;
    volume->last_observed_change_at_unix_ms = now;
    volume->error = std::nullopt;
    volume->continuous = true;
    job.overlay = std::move(overlay);
    job.index_revision = revision;
    const bool due = compaction_due(job, *job.overlay);
    volume->freshness_phase = phase(due ? SearchFreshnessPhase::Compacting : SearchFreshnessPhase::Watching);
    snapshot->index_revision = revision;
    snapshot->last_successful_update_at_unix_ms = now;
    snapshot.release();

    if (due && !compact_volume(writing, job, state)) return Step::end;
    return Step::next;
}

Step run_iteration(ContinuousJob& job, DaemonState& state, const StopFlag& stop) {
    adopt_volume_state(job, state);
    const Clock::time_point started = Clock::now();
    auto batch = read_journal_batch(job);
    if (!batch) return handle_journal_error(job, state, stop, batch.error());

    const VolumeIndexCheckpoint next = checkpoint_after(job, *batch);
    const bool idle = batch->changes.empty() && next == job.durable_checkpoint;
    if (!show_read(state, job.root, idle ? SearchFreshnessPhase::Watching : SearchFreshnessPhase::CatchingUp))
        return Step::end;
    if (idle) {
        job.checkpoint = next;
        std::this_thread::sleep_until(started + kIdleIteration);
        return Step::next;
    }
    return write_batch(job, state, batch->changes, next);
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
    volume->freshness_phase = phase(SearchFreshnessPhase::Degraded);
}

}  // namespace

JournalResult<JournalChangeBatch> read_journal_batch(ContinuousJob& job) {
    if (std::optional<TestVolume> test = isolated_test_volume(job.root)) return read_scripted_batch(job, *test);
    return read_volume_batch(job);
}

void adopt_volume_state(ContinuousJob& job, DaemonState& state) {
    ReadGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return;
    const auto& volumes = snapshot->volumes;
    auto volume = std::find_if(volumes.begin(), volumes.end(),
                               [&](const SnapshotVolume& v) { return ascii_equal_ignoring_case(v.root, job.root); });
    if (volume == volumes.end() || volume->index_revision == job.index_revision) return;
    if (!volume->checkpoint || !volume->active_generation_id) return;
    job.overlay = volume->overlay ? volume->overlay : std::make_shared<const ContinuousOverlay>(volume->database);
    job.checkpoint = *volume->checkpoint;
    job.durable_checkpoint = *volume->checkpoint;
    job.active_generation_id = *volume->active_generation_id;
    job.index_revision = volume->index_revision;
    job.pending_renames.clear();
    job.pending_change_count = volume->pending_changes;
    job.wal_durable_len = volume->wal_durable_len;
    job.overlay_started_at_unix_secs = volume->overlay_started_at_unix_secs;
}

void run_journal_loop(ContinuousJob job, DaemonState& state, const StopFlag& stop) {
    reserve_wal_buffer(kWorkerWalBufferBytes);
    while (!stop.load())
        if (run_iteration(job, state, stop) == Step::end) return;
}

void run_volume_worker(VolumeWorkerJob job, DaemonState& state, const StopFlag& stop) {
    std::string root = std::visit([](const auto& j) { return j.root; }, job);
    if (auto* rebuild = std::get_if<RebuildJob>(&job)) {
        auto rebuilt = rebuild_volume_in_background(state, rebuild->root, stop);
        if (rebuilt) {
            run_journal_loop(std::move(*rebuilt), state, stop);
        } else {
            set_volume_error(state, root, reason_code_for_error(rebuilt.error()));
        }
    } else {
        run_journal_loop(std::get<ContinuousJob>(std::move(job)), state, stop);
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
