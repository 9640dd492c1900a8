// The daemon's status document, built from one consistent view of the shared state. Every value is copied
// out, so the caller encodes and writes the document after the snapshot lock has been released.
#pragma once

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"
#include "protocol/status.hpp"

namespace norvex {

// Holds the snapshot lock for reading while it runs; a poisoned lock gives kSnapshotPoisoned.
Result<SearchStatus> build_status_snapshot(DaemonState& state) EXCLUDES(state.snapshot);

}  // namespace norvex
