#include "daemon/volume_errors.hpp"

#include <utility>

namespace norvex {
VolumeError journal_error_reason(const JournalError& error) {
    return VolumeError{error.message, true, status_reason_for(error.kind)};
}

void set_volume_error(DaemonState& state, std::string_view root, VolumeError error) {
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end()) return;
    volume->error = std::move(error);
    volume->continuous = false;
    volume->freshness_phase = SearchFreshnessPhase::Degraded;
}

}  // namespace norvex
