// Turning the daemon's roots into its volumes at start: each root restored from its store (generation,
// write-ahead log, journal catch-up) or built afresh. Runs on the main thread before any worker exists;
// writes its progress and failures to the daemon log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "daemon/state.hpp"

namespace norvex {

// One root's volume: a whole-volume or test-volume root is restored, falling back to a full build when
// that fails; any other root is built. "无效 Windows 卷根: <root>" for a root not starting with a letter.
Result<SnapshotVolume> load_volume_state(std::string_view root);

using VolumeLoader = std::function<Result<SnapshotVolume>(const std::string& root)>;

// The volumes of the roots that load, in root order; each failure is logged as "<root> 索引失败: <why>".
// A root equal (without ASCII letter case) to one loaded before, or that would share the store of one
// loaded before, is not loaded: two volumes writing one store would overwrite each other's generations.
std::vector<SnapshotVolume> load_daemon_volumes(const std::vector<std::string>& roots,
                                                const VolumeLoader& load = load_volume_state);

}  // namespace norvex
