// Building a volume again from scratch while the daemon keeps serving its old data: the volume shows
// "catching-up" meanwhile, the rebuilt state replaces it in the shared volume list, and the worker goes on
// with the continuous job made for it. Two test variables (_MFT_TEST_REBUILD_DELAY_ROOT and
// _MFT_TEST_REBUILD_DELAY_MS) hold a rebuild after it has set the phase, so tests can watch that phase.
//
// Runs on the volume's worker thread and holds the volume's writer mutex throughout; the snapshot lock is
// taken twice, briefly, to set the phase and to publish. The stop flag is looked at before and after the
// build, not during it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "daemon/state.hpp"
#include "live/continuous_build.hpp"

namespace norvex {

using VolumeBuilder = std::function<Result<SnapshotVolume>(std::string_view root, char drive)>;

// How long a rebuild of root waits after setting its phase: the delay variables' milliseconds when the
// delay root names this root, else 0.
uint64_t rebuild_delay_ms(std::string_view root);

// The job that keeps the rebuilt volume current, or the text the caller records on the volume.
Result<ContinuousJob> rebuild_volume_in_background(DaemonState& state, std::string_view root, const StopFlag& stop,
                                                   const VolumeBuilder& build = build_continuous_generation)
    EXCLUDES(state.snapshot);

}  // namespace norvex
