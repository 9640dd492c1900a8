/*
 * Brings the listed volumes up to date one after another. The roots are copied under a read lock;
 * each volume is then restored or loaded under its writer lock and merged under a brief write
 * lock, so searches can go on during the slow part. A volume that fails keeps its old data and is
 * counted, and the loop moves on. A poisoned snapshot or a writer lock that cannot be had ends the
 * whole refresh, with the earlier volumes already merged.
 */
#include "daemon/refresh.hpp"

#include <chrono>
#include <utility>

#include "base/unicode.hpp"
#include "daemon/compaction.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/volume_loading.hpp"
#include "live/continuous_build.hpp"
#include "protocol/daemon_ids.hpp"
#include "protocol/volume_error.hpp"
#include "volume/journal.hpp"

namespace norvex {
namespace {

struct Refreshed {
    // Holds either an error or a volume, and the volume may carry an error of its own;
    // handle_refresh treats both as a failure and then ignores changed.
    Result<SnapshotVolume, VolumeError> state;
    bool changed = false;
};

// A whole volume is only restored and caught up, never rebuilt here; any other root is loaded again, and
// built again by walking when what it restored cannot be continued, as its worker cannot rebuild it.
Refreshed restore_or_load(const WriterHold&, const std::string& root) {
    const std::string_view trimmed = unicode::trim_white_space(root);
    if (is_whole_volume_root(trimmed)) {
        const char drive = unicode::ascii_upper(trimmed.substr(0, 1)).front();
        auto restored = restore_continuous_index(root, drive);
        if (!restored) return {std::move(restored).take_error(), false};
        const bool changed = restored->journal_changes > 0;
        return {SnapshotVolume::from_continuous_index(root, drive, std::move(*restored)), changed};
    }
    auto loaded = load_volume_state(root);
    // Only error codes that call for a rebuild lead to the walk. A volume with another error is
    // returned as it is, and the caller counts it as failed.
    if (loaded && loaded->error && error_needs_rebuild(loaded->error->code)) {
        log_err(root + " 无法继续，执行完整重建: " + loaded->error->message);
        loaded = build_continuous_generation(root, loaded->drive);
    }
    if (!loaded) return {reason_code_for_error(loaded.error()), true};
    // Reported as changed without comparing; only the journal restore above has a change count to
    // go by.
    return {std::move(*loaded), true};
}

// The volume restored or loaded again, and compacted when that is due.
Refreshed refresh_volume(const WriterHold& writing, const std::string& root) {
    Refreshed refreshed = restore_or_load(writing, root);
    // A volume with an error is not compacted. A failed compaction replaces the restored state
    // with its error, so the caller goes on serving the old entry.
    if (refreshed.state && !refreshed.state->error)
        if (auto compacted = compact_refreshed_volume_when_due(writing, *refreshed.state); !compacted)
            refreshed.state = reason_code_for_error(compacted.error());
    return refreshed;
}

// A quiet refresh keeps the volume's revision and times, so readers see nothing new. Only when the
// journal position did not move either: a restore that made a new checkpoint durable must be taken over
// by the volume's worker, which it notices by the revision, or the worker's next write would find the log
// moved past it.
void keep_times_when_unchanged(const DaemonSnapshot& snapshot, SnapshotVolume& refreshed) {
    for (const SnapshotVolume& old : snapshot.volumes) {
        if (!unicode::ascii_equal_ignoring_case(old.root, refreshed.root)) continue;
        if (old.live.checkpoint != refreshed.live.checkpoint) return;
        refreshed.live.index_revision = old.live.index_revision;
        refreshed.last_successful_update_at_unix_ms = old.last_successful_update_at_unix_ms;
        refreshed.last_observed_change_at_unix_ms = old.last_observed_change_at_unix_ms;
        return;
    }
}

}  // namespace

void merge_refreshed_volumes(DaemonSnapshot& snapshot, std::vector<SnapshotVolume> refreshed,
                             std::vector<RefreshFailure> failures, bool changed) {
    auto& volumes = snapshot.volumes;
    for (SnapshotVolume& state : refreshed) {
        auto volume = find_volume_state(volumes, volumes.begin(), state.root);
        // The root may have left the list since it was copied; a refresh does not add it back.
        if (volume == volumes.end()) continue;
        // Read before the next line overwrites the entry.
        const bool was_continuous = volume->continuous;
        *volume = std::move(state);
        // A volume that was continuous and has a checkpoint shows Initializing, not the phase that
        // came with its new state. Other volumes keep the phase they were given.
        if (was_continuous && volume->live.checkpoint) {
            volume->continuous = false;
            volume->freshness_phase = SearchFreshnessPhase::Initializing;
        }
    }
    for (RefreshFailure& failure : failures) {
        auto volume = find_volume_state(volumes, volumes.begin(), failure.root);
        if (volume == volumes.end()) continue;
        // The database and live data are left alone, so the old content stays searchable beside
        // the error.
        volume->error = std::move(failure.error);
        volume->continuous = false;
        volume->freshness_phase = SearchFreshnessPhase::Degraded;
    }
    // Runs once for each merged volume: a refresh in which two of three volumes changed gives the
    // snapshot two new revisions in turn.
    if (changed) {
        snapshot.index_revision = new_revision_id();
        snapshot.last_successful_update_at_unix_ms = now_unix_ms_text();
    }
}

Result<RefreshOutcome> handle_refresh(DaemonState& state) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> roots;
    {
        ReadGuard snapshot(state.snapshot);
        if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
        for (const SnapshotVolume& volume : snapshot->volumes) roots.push_back(volume.root);
    }

    RefreshOutcome outcome;
    for (const std::string& root : roots) {
        auto writer = volume_writer_lock(state.writer_locks, root);
        if (!writer) return std::move(writer).take_error();
        // Released at the end of each pass, so a refresh holds one volume's writer lock at a time.
        const WriterHold writing(**writer);

        Refreshed refreshed = refresh_volume(writing, root);
        std::optional<RefreshFailure> failure;
        if (!refreshed.state) {
            log_err(root + " 增量刷新失败，继续使用旧 snapshot: " + refreshed.state.error().message);
            failure = RefreshFailure{root, refreshed.state.error()};
        } else if (refreshed.state->error) {
            log_err(std::string(1, refreshed.state->drive) + " 增量刷新失败，继续使用旧 snapshot: " +
                    refreshed.state->error->message);
            failure = RefreshFailure{root, *refreshed.state->error};
        }

        // The writer lock comes first and the snapshot lock second, as in a background rebuild;
        // the opposite order in one place could deadlock the two.
        WriteGuard snapshot(state.snapshot);
        if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
        if (failure) {
            outcome.failed += 1;
            if (failure->error.code == SearchStatusReasonCode::Permission) outcome.needs_elevation = true;
            // With three roots and one failure the outcome is refreshed 2 and failed 1, and the
            // failure alone moves no revision.
            merge_refreshed_volumes(*snapshot, {}, {std::move(*failure)}, false);
            continue;
        }
        // Must come before the merge and under the same lock, as it compares with the entry that
        // the merge overwrites.
        if (!refreshed.changed) keep_times_when_unchanged(*snapshot, *refreshed.state);
        std::vector<SnapshotVolume> states;
        states.push_back(std::move(*refreshed.state));
        merge_refreshed_volumes(*snapshot, std::move(states), {}, refreshed.changed);
        outcome.refreshed += 1;
    }
    outcome.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

}  // namespace norvex
