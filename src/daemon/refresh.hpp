// "REFRESH": every volume brought up to date at once instead of waiting for its worker, one volume after
// another under its writer mutex, compacted when that is due, and the results merged into the shared
// volume list. Runs on the thread of the client that asked; the snapshot lock is held only to copy the roots
// and around each merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"

namespace norvex {

struct RefreshOutcome {
    uint64_t refreshed = 0;
    uint64_t failed = 0;
    bool needs_elevation = false;
    double elapsed_secs = 0.0;
};

struct RefreshFailure {
    std::string root;
    VolumeError error;
};

// The counts, or the error text of a request that failed as a whole (volumes merged before stay merged).
// A volume whose refresh fails keeps serving its old data with the failure as its error.
Result<RefreshOutcome> handle_refresh(DaemonState& state) EXCLUDES(state.snapshot);

// Puts refreshed states in place of the volumes of the same root and records failures on theirs; roots no
// longer in the list are dropped. A continuous volume replaced by a state with a checkpoint shows
// "initializing" until its worker's next read. With changed, the snapshot's revision and update time are
// renewed.
void merge_refreshed_volumes(DaemonSnapshot& snapshot, std::vector<SnapshotVolume> refreshed,
                             std::vector<RefreshFailure> failures, bool changed);

}  // namespace norvex
