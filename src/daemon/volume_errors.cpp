#include "daemon/volume_errors.hpp"

#include <utility>

namespace norvex {
namespace {

SearchStatusReasonCode code_for(JournalErrorKind kind) {
    switch (kind) {
        case JournalErrorKind::JournalGap: return SearchStatusReasonCode::JournalGap;
        case JournalErrorKind::VolumeChanged: return SearchStatusReasonCode::VolumeChanged;
        case JournalErrorKind::Permission: return SearchStatusReasonCode::Permission;
        case JournalErrorKind::CacheIncompatible: return SearchStatusReasonCode::CheckpointInvalid;
        case JournalErrorKind::UnsupportedFs: break;
    }
    return SearchStatusReasonCode::Io;
}

}  // namespace

VolumeError journal_error_reason(const JournalError& error) {
    return VolumeError{error.message, true, code_for(error.kind)};
}

void set_volume_error(DaemonState& state, std::string_view root, VolumeError error) {
    auto snapshot = state.snapshot.write();
    if (snapshot.poisoned()) return;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end()) return;
    volume->error = std::move(error);
    volume->continuous = false;
    volume->freshness_phase = static_cast<uint8_t>(SearchFreshnessPhase::Degraded);
}

}  // namespace norvex
