// Folding a watched volume's overlay into a new generation of its store: the compaction (live/compaction.hpp)
// writes and loads the merged generation, and this swaps a fresh overlay over it into the job and the shared
// volume list, or into a refreshed volume before "REFRESH" merges it.
//
// Runs on the volume's worker thread or on the thread of a "REFRESH", which holds the volume's writer mutex
// throughout; the snapshot lock is taken only for the worker's swap, so searches read the last published
// overlay while the generation is written.
#pragma once

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"

namespace norvex {

// Writes, activates and loads the merged generation and swaps it in; the job takes it over. On failure the
// error is recorded on the volume and false returned; what was written stays written.
bool compact_volume(const WriterHold& writing, ContinuousJob& job, DaemonState& state) EXCLUDES(state.snapshot);

// Compacts a volume that "REFRESH" restored, before it is merged, when compaction_due says so: refreshes
// coming one after another replace the volume before its worker publishes a batch, and so before the
// worker ever asks. On success the volume serves the new generation over an empty overlay; on failure it
// is left as it was, the error is returned, and what was written stays written.
Result<void> compact_refreshed_volume_when_due(const WriterHold& writing, SnapshotVolume& volume);

}  // namespace norvex
