/*
 * Stores a volume's failure under the snapshot write lock; both setters go through record and
 * differ only in whether an earlier error survives.
 */
#include "daemon/volume_errors.hpp"

#include <utility>

namespace norvex {
VolumeError journal_error_reason(const JournalError& error) {
    return VolumeError{error.message, true, status_reason_for(error.kind)};
}

namespace {

// Takes the lock itself, so a caller must release its own guard first.
void record(DaemonState& state, std::string_view root, VolumeError error, bool keep_earlier) {
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return;
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end()) return;
    // After a JournalGap whose rebuild fails, JournalGap stays; the lines below apply either way.
    if (!keep_earlier || !volume->error) volume->error = std::move(error);
    volume->continuous = false;
    volume->freshness_phase = SearchFreshnessPhase::Degraded;
}

}  // namespace

void set_volume_error(DaemonState& state, std::string_view root, VolumeError error) {
    record(state, root, std::move(error), false);
}

void set_rebuild_failure(DaemonState& state, std::string_view root, std::string failure) {
    record(state, root, reason_code_for_error(std::move(failure)), true);
}

}  // namespace norvex
