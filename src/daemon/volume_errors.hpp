// How a failure on one volume is recorded: a journal error turned into the volume's error record, and the
// one operation that stores such a record on the shared volume list.
#pragma once

#include <string>
#include <string_view>

#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"
#include "protocol/volume_error.hpp"
#include "volume/journal.hpp"

namespace norvex {

// The journal error's text alone, recoverable, with the reason code its kind stands for.
VolumeError journal_error_reason(const JournalError& error);

// Records the error on the first volume whose root equals `root` without ASCII letter case (replacing an
// earlier one) and takes it out of continuous operation. A poisoned lock or an unknown root drops it.
void set_volume_error(DaemonState& state, std::string_view root, VolumeError error) EXCLUDES(state.snapshot);

// A failed background rebuild: the volume keeps the error that asked for it, the first cause, as its
// reason; a volume without one gets the failure's.
void set_rebuild_failure(DaemonState& state, std::string_view root, std::string failure) EXCLUDES(state.snapshot);

}  // namespace norvex
