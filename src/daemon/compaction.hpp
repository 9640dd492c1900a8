// Folding a watched volume's overlay into a new generation of its store: the due test over a worker's
// counters, and the compaction that commits the merged generation, empties the write-ahead log for it
// and swaps a fresh overlay over it into the job and the shared volume list.
// Runs on the volume's worker thread under the volume's writer mutex; the snapshot lock is taken only for
// the swap, so searches read the last published overlay while the generation is written.
#pragma once

#include <string>

#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"
#include "live/overlay.hpp"

namespace norvex {

// Whether the job's counters (as the batch just persisted left them) and the overlay just published call
// for a compaction.
bool compaction_due(const ContinuousJob& job, const ContinuousOverlay& overlay);

// The id of the generation a compaction of the job writes: the same base, durable checkpoint and entry
// count always give the same id.
std::string compaction_generation_id(const ContinuousJob& job, const SearchDatabase& view);

// Writes, activates and loads the merged generation and swaps it in; the job takes it over. On failure the
// error is recorded on the volume and false returned; what was written stays written.
bool compact_volume(const WriterHold& writing, ContinuousJob& job, DaemonState& state) EXCLUDES(state.snapshot);

}  // namespace norvex
