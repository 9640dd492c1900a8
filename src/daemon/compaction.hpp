// Folding a watched volume's overlay into a new generation of its store: the compaction (live/compaction.hpp)
// writes and loads the merged generation, and this swaps a fresh overlay over it into the job and the shared
// volume list.
//
// Runs on the volume's worker thread, which holds the volume's writer mutex throughout; the snapshot lock
// is taken only for the swap, so searches read the last published overlay while the generation is written.
#pragma once

#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"

namespace norvex {

// Writes, activates and loads the merged generation and swaps it in; the job takes it over. On failure the
// error is recorded on the volume and false returned; what was written stays written.
bool compact_volume(const WriterHold& writing, ContinuousJob& job, DaemonState& state) EXCLUDES(state.snapshot);

}  // namespace norvex
