// Overlay compaction: the test of whether a volume's overlay is due to be folded into a new generation,
// and the commit that writes that generation from the overlay view. Both are stateless; the journal loop
// keeps the counters and decides what follows a commit.
//
// Thread safety: commit_compact reads an immutable view and takes the store's writer lock (store/
// generation.hpp) for the commit; compaction_due is a pure function.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "db/db.hpp"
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

}  // namespace norvex
