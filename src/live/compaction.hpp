// Overlay compaction: the test of whether a volume's overlay is due to be folded into a new generation,
// the commit that writes that generation from the overlay view, and the compaction of a watched volume's
// store (commit, empty the write-ahead log for the new generation, load it back). All are stateless; the
// journal loop keeps the counters and swaps the loaded generation in.
//
// Thread safety: commit_compact reads an immutable view and takes the store's writer lock (store/
// generation.hpp) for the commit; write_compacted_generation also resets the volume's log, so its caller
// keeps the volume's other writers out; the due tests only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"
#include "live/live_volume.hpp"
#include "live/overlay.hpp"
#include "store/generation.hpp"

namespace norvex {

// Whether the overlay is due: never with nothing pending; otherwise when its estimate, the log, the
// pending changes or the period's age has reached its limit. Times are Unix seconds; a clock before
// 1970 (now negative) never makes the period old.
bool compaction_due(uint64_t pending_changes, uint64_t durable_log_len, uint64_t period_start_unix_secs,
                    int64_t now_unix_secs, const MemoryEstimate& estimate);

// Writes what view shows as the generation metadata.generation_id and makes it active. The caller fills
// everything but data_checksum and data_len; on success metadata holds what was written, or the stored
// metadata of an existing generation of that id, adopted without writing. On failure nothing is rolled
// back: the manifest still names the previous generation.
Result<void> commit_compact(const GenerationStore& store, const SearchDatabase& view, GenerationMetadata& metadata);

// Whether a watched volume is due: its counters, the estimate of overlay (the one just published) and the
// clock now.
bool compaction_due(const LiveVolume& volume, const ContinuousOverlay& overlay);

// The id of the generation a compaction of the watched volume writes from view: the same base, checkpoint
// and entry count always give the same id.
std::string compaction_generation_id(const LiveVolume& volume, const SearchDatabase& view);

struct CompactedGeneration {
    std::string id;
    VolumeIndexCheckpoint checkpoint;  // the volume's, naming the new generation
    std::shared_ptr<const MappedDatabase> database;
};

// Writes the overlay of the watched volume at root as a new generation checkpointed where the volume is,
// makes it active, empties the write-ahead log for it and loads it back mapped. The volume needs its
// overlay, generation and checkpoint. On failure what was written stays written.
Result<CompactedGeneration> write_compacted_generation(std::string_view root, char drive, const LiveVolume& volume);

}  // namespace norvex
