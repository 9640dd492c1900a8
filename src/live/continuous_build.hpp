// Building one daemon volume's index from scratch, ready for live updates: the journal position is taken
// before the scan, so that every change made during the scan arrives through the restore's catch-up; the
// scan is committed as a generation checkpointed at that position, the write-ahead log is emptied for it,
// and the generation is loaded back through the restore the daemon runs at start-up. Roots that are
// neither a whole volume nor the test volume are only scanned and served from memory.
//
// Threads: runs on the caller's thread for as long as a full scan; the caller keeps the volume's other
// writers out of its store and log meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "live/restore.hpp"

namespace norvex {

// Prints the restore's lines on standard output and a failed enumeration on standard error.
Result<VolumeState> build_continuous_generation(std::string_view root, char drive);

}  // namespace norvex
