/*
 * Decides when a volume's overlay is to be folded into a generation, and does the folding. The due
 * test compares counters, sizes and age with fixed limits. write_compacted_generation derives an
 * id from the volume's state, commits the overlay under it, resets the log for the same id and
 * checkpoint, and loads the result back, stopping at the first step that fails.
 */
#include "live/compaction.hpp"

#include <string>
#include <utility>

#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/mmap_index.hpp"
#include "sys/process.hpp"
#include "volume/journal.hpp"

namespace norvex {

namespace {

// The first four limits are compared with >, so each is the largest value not yet due: 49999
// pending changes wait, 50000 do not. The period is compared with >=, so it is due at 900 seconds
// exactly.
constexpr uint64_t kEstimateBytesLimit = 0x3FFFFFF;
constexpr uint64_t kLogLengthLimit = 0x1FFFFFF;
constexpr uint64_t kPendingLimit = 49999;
constexpr uint64_t kEntriesLimit = 49999;
constexpr uint64_t kPeriodSecs = 900;

}  // namespace

bool compaction_due(uint64_t pending_changes, uint64_t durable_log_len, uint64_t period_start_unix_secs,
                    int64_t now_unix_secs, const MemoryEstimate& estimate) {
    if (pending_changes == 0) return false;
    if (estimate.bytes > kEstimateBytesLimit || durable_log_len > kLogLengthLimit || pending_changes > kPendingLimit ||
        estimate.entries > kEntriesLimit)
        return true;
    // Without this test a negative time would convert to a huge unsigned one and look old.
    if (now_unix_secs < 0) return false;
    const auto now = static_cast<uint64_t>(now_unix_secs);
    // The first comparison keeps the unsigned subtraction from wrapping when the clock has gone
    // back. From a start of 1000, 1899 is not due and 1900 is.
    return now > period_start_unix_secs && now - period_start_unix_secs >= kPeriodSecs;
}

Result<void> commit_compact(const GenerationStore& store, const SearchDatabase& view, GenerationMetadata& metadata) {
    auto committed = store.commit_with_fault(
        metadata, [&](const std::string& path) { return mmap_index::write_streaming(view, path); });
    if (!committed) return std::move(committed).take_error();
    metadata = std::move(*committed);
    return {};
}

bool compaction_due(const LiveVolume& volume, const ContinuousOverlay& overlay) {
    const auto now_secs = static_cast<int64_t>(sys::unix_time_ms() / 1000);
    return compaction_due(volume.pending_changes, volume.wal_durable_len, volume.overlay_started_at_unix_secs,
                          now_secs, overlay.memory_usage());
}

std::string compaction_generation_id(const LiveVolume& volume, const SearchDatabase& view) {
    const std::string total = std::to_string(view.total_count());
    // Both optionals are dereferenced unchecked, so the volume must have an active generation and
    // a checkpoint.
    return generation_id_of({*volume.active_generation_id, volume.checkpoint->journal_id, volume.checkpoint->next_usn,
                             "compact", total});
}

Result<CompactedGeneration> write_compacted_generation(std::string_view root, char drive, const LiveVolume& volume) {
    CompactedGeneration compacted;
    compacted.id = compaction_generation_id(volume, *volume.overlay);
    compacted.checkpoint = *volume.checkpoint;
    compacted.checkpoint.generation_id = compacted.id;
    auto identity = cache_identity_for_volume(root);
    if (!identity) return std::move(identity).take_error();
    const IndexCompatibility compatibility = current_compatibility();
    GenerationMetadata metadata{compacted.id, compatibility, *identity, compacted.checkpoint, unix_now_secs(), {}, 0};
    const GenerationStore store(daemon_volume_cache_path(drive).string());
    if (auto committed = commit_compact(store, *volume.overlay, metadata); !committed)
        return std::move(committed).take_error();
    // The reset comes after the commit because the log may be emptied only once its changes are
    // held by a generation.
    if (auto reset = reset_wal(store.dir(), compacted.id, compacted.checkpoint); !reset)
        return std::move(reset).take_error();
    auto loaded = store.load_latest_mapped(compatibility, *identity);
    if (!loaded) return std::move(loaded).take_error();
    compacted.database = std::move(loaded->database);
    return compacted;
}

}  // namespace norvex
