#include "daemon/compaction.hpp"

#include <memory>
#include <utility>

#include "daemon/volume_errors.hpp"
#include "live/compaction.hpp"
#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "sys/process.hpp"
#include "volume/journal.hpp"

namespace norvex {
namespace {

struct CompactedGeneration {
    std::string id;
    VolumeIndexCheckpoint checkpoint;
    std::shared_ptr<const MappedDatabase> database;
};

Result<CompactedGeneration> write_compacted_generation(const ContinuousJob& job) {
    CompactedGeneration compacted;
    compacted.id = compaction_generation_id(job, *job.overlay);
    compacted.checkpoint = job.durable_checkpoint;
    compacted.checkpoint.generation_id = compacted.id;
    auto identity = cache_identity_for_volume(job.root);
    if (!identity) return std::move(identity).take_error();
    const IndexCompatibility compatibility = current_compatibility();
    GenerationMetadata metadata{compacted.id, compatibility, *identity, compacted.checkpoint, unix_now_secs(), {}, 0};
    const GenerationStore store(daemon_volume_cache_path(job.drive_letter).string());
    if (auto committed = commit_compact(store, *job.overlay, metadata); !committed) return std::move(committed).take_error();
    if (auto reset = reset_wal(store.dir(), compacted.id, compacted.checkpoint); !reset) return std::move(reset).take_error();
    auto loaded = store.load_latest_mapped(compatibility, *identity);
    if (!loaded) return std::move(loaded).take_error();
    compacted.database = std::move(loaded->database);
    return compacted;
}

// Swaps the loaded generation in under the snapshot lock; the searchable content is the same, so the
// revisions and update times stay.
Result<void> swap_in(ContinuousJob& job, DaemonState& state, CompactedGeneration compacted) {
    // The overlays replaced here are let go only after the lock: dropping the last handle frees the old
    // changes and unmaps the old generation, which searches need not wait for.
    std::shared_ptr<const ContinuousOverlay> replaced_job_overlay;
    DatabaseHandle replaced_database;
    std::shared_ptr<const ContinuousOverlay> replaced_overlay;
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), job.root);
    if (volume == volumes.end()) return make_error("compact 卷已离开 daemon snapshot: " + job.root);
    if (volume->index_revision != job.index_revision) return make_error("compact 期间逻辑 revision 已变化");

    auto overlay = std::make_shared<const ContinuousOverlay>(std::move(compacted.database));
    replaced_job_overlay = std::exchange(job.overlay, overlay);
    job.active_generation_id = compacted.id;
    job.checkpoint = compacted.checkpoint;
    job.durable_checkpoint = compacted.checkpoint;
    job.pending_renames.clear();
    job.pending_change_count = 0;
    job.wal_durable_len = 0;
    job.overlay_started_at_unix_secs = unix_now_secs();

    replaced_database = std::exchange(volume->database, overlay);
    replaced_overlay = std::exchange(volume->overlay, std::move(overlay));
    volume->active_generation_id = std::move(compacted.id);
    volume->checkpoint = std::move(compacted.checkpoint);
    volume->error = std::nullopt;
    volume->continuous = true;
    volume->freshness_phase = static_cast<uint8_t>(SearchFreshnessPhase::Watching);
    volume->pending_changes = 0;
    volume->wal_durable_len = 0;
    volume->overlay_started_at_unix_secs = job.overlay_started_at_unix_secs;
    return {};
}

}  // namespace

bool compaction_due(const ContinuousJob& job, const ContinuousOverlay& overlay) {
    const auto now_secs = static_cast<int64_t>(sys::unix_time_ms() / 1000);
    return compaction_due(job.pending_change_count, job.wal_durable_len, job.overlay_started_at_unix_secs, now_secs,
                          overlay.memory_usage());
}

std::string compaction_generation_id(const ContinuousJob& job, const SearchDatabase& view) {
    const std::string total = std::to_string(view.total_count());
    return generation_id_of({job.active_generation_id, job.durable_checkpoint.journal_id,
                             job.durable_checkpoint.next_usn, "compact", total});
}

bool compact_volume(const WriterHold&, ContinuousJob& job, DaemonState& state) {
    Result<void> done = [&]() -> Result<void> {
        auto compacted = write_compacted_generation(job);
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

}  // namespace norvex
