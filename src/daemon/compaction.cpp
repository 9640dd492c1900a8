#include "daemon/compaction.hpp"

#include <memory>
#include <utility>

#include "daemon/volume_errors.hpp"
#include "live/compaction.hpp"
#include "live/wal.hpp"
#include "sys/process.hpp"

namespace norvex {
namespace {

// The volume's live data over the compacted generation: an empty overlay, a new period, the revision given.
LiveVolume compacted_live(std::string index_revision, const CompactedGeneration& compacted) {
    auto overlay = std::make_shared<const ContinuousOverlay>(compacted.database);
    return LiveVolume{std::move(index_revision), compacted.id, compacted.checkpoint, std::move(overlay), 0, 0,
                      unix_now_secs()};
}

// Swaps the loaded generation in under the snapshot lock; the searchable content is the same, so the
// revisions and update times stay.
Result<void> swap_in(ContinuousJob& job, DaemonState& state, CompactedGeneration compacted) {
    // What is replaced here is let go only after the lock: dropping the last handle frees the old changes
    // and unmaps the old generation, which searches need not wait for.
    LiveVolume replaced_job;
    LiveVolume replaced_volume;
    DatabaseHandle replaced_database;
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), job.root);
    if (volume == volumes.end()) return make_error("compact 卷已离开 daemon snapshot: " + job.root);
    if (volume->live.index_revision != job.live.index_revision) return make_error("compact 期间逻辑 revision 已变化");

    replaced_job = std::exchange(job.live, compacted_live(job.live.index_revision, compacted));
    job.checkpoint = std::move(compacted.checkpoint);
    job.pending_renames.clear();

    replaced_volume = std::exchange(volume->live, job.live);
    replaced_database = std::exchange(volume->database, job.live.overlay);
    volume->error = std::nullopt;
    volume->continuous = true;
    volume->freshness_phase = SearchFreshnessPhase::Watching;
    return {};
}

}  // namespace

bool compact_volume(const WriterHold&, ContinuousJob& job, DaemonState& state) {
    Result<void> done = [&]() -> Result<void> {
        auto compacted = write_compacted_generation(job.root, job.drive_letter, job.live);
        if (!compacted) return std::move(compacted).take_error();
        return swap_in(job, state, std::move(*compacted));
    }();
    if (!done) {
        set_volume_error(state, job.root, reason_code_for_error(done.error()));
        return false;
    }
    // The old overlay and generation were just let go: give their pages back.
    sys::trim_heap();
    return true;
}

Result<void> compact_refreshed_volume_when_due(const WriterHold&, SnapshotVolume& volume) {
    const LiveVolume& live = volume.live;
    if (!live.overlay || !live.active_generation_id || !live.checkpoint || !compaction_due(live, *live.overlay))
        return {};
    auto compacted = write_compacted_generation(volume.root, volume.drive, live);
    if (!compacted) return std::move(compacted).take_error();
    volume.live = compacted_live(live.index_revision, *compacted);
    volume.database = volume.live.overlay;
    return {};
}

}  // namespace norvex
