/*
 * Builds the status document in one go under a single read guard, so totals, targets and revision
 * describe the same moment. status_document passes over the volumes once to add up counts, pick
 * out the first error and the latest change and append a target for each; lifecycle, capabilities
 * and mode are then derived from what that pass gathered. daemon_phase scans the volumes
 * separately.
 */
#include "daemon/status_snapshot.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace norvex {
namespace {

constexpr uint32_t kDaemonProtocolVersion = 2;

SearchStatusReason reason_of(const VolumeError& error) { return {error.code, error.recoverable, error.message}; }

SearchTargetStatus target_of(const SnapshotVolume& volume) {
    SearchTargetStatus target;
    target.id = std::string("volume-") + unicode::ascii_upper(volume.drive);
    target.kind = SearchTargetKind::Volume;
    target.root = volume.root;
    target.searchable = true;
    target.index_revision = volume.live.index_revision;
    target.freshness_phase = volume.freshness_phase;
    target.active_generation_id = volume.live.active_generation_id;
    // Reports how far the log is durable, which can differ from where the worker reads next;
    // without a checkpoint it stays unset.
    if (volume.live.checkpoint) target.durable_next_usn = volume.live.checkpoint->next_usn;
    target.last_successful_update_at_unix_ms = volume.last_successful_update_at_unix_ms;
    if (volume.error) target.reason = reason_of(*volume.error);
    return target;
}

// An error outranks every phase; then compacting, catching up, initializing and watching, in that order.
SearchFreshnessPhase daemon_phase(const std::vector<SnapshotVolume>& volumes) {
    auto any = [&](auto predicate) { return std::any_of(volumes.begin(), volumes.end(), predicate); };
    // Tested apart from the phases, so an error counts whatever phase its volume shows.
    if (any([](const SnapshotVolume& v) { return v.error.has_value(); })) return SearchFreshnessPhase::Degraded;
    // The outer loop runs over phases, not volumes: with two volumes Watching and one CatchingUp,
    // the result is CatchingUp wherever that volume stands in the list.
    for (SearchFreshnessPhase phase : {SearchFreshnessPhase::Compacting, SearchFreshnessPhase::CatchingUp,
                                       SearchFreshnessPhase::Initializing, SearchFreshnessPhase::Watching}) {
        if (any([&](const SnapshotVolume& v) { return v.freshness_phase == phase; }))
            return phase;
    }
    // Reached for an empty list, or when no volume is in one of the four phases.
    return SearchFreshnessPhase::Inactive;
}

SearchStatus status_document(const DaemonSnapshot& snapshot, const std::string& instance_id) {
    const std::vector<SnapshotVolume>& volumes = snapshot.volumes;
    SearchStatus status;
    status.schema_version = 1;
    status.daemon_protocol_version = kDaemonProtocolVersion;
    status.daemon_instance_id = instance_id;
    status.platform = SearchPlatform::Win32;
    status.daemon_reachable = true;
    status.searchable = true;
    status.index_revision = snapshot.index_revision;

    bool continuous = false;
    bool needs_elevation = false;
    for (const SnapshotVolume& volume : volumes) {
        // Dereferenced unchecked: a volume must have its database before it enters the list.
        status.counts.total += volume.database->total_count();
        status.counts.files += volume.database->file_count();
        status.counts.dirs += volume.database->dir_count();
        continuous = continuous || volume.continuous;
        if (volume.error) {
            // Looks at each error, not just the reported one: with JournalGap on the first volume
            // and Permission on the second, the reason is JournalGap and needs_elevation is still
            // true.
            needs_elevation = needs_elevation || volume.error->code == SearchStatusReasonCode::Permission;
            if (!status.reason) status.reason = reason_of(*volume.error);
        }
        // Keeps the latest time; volumes without one are passed over. The workers store these
        // times as text, and text order matches time order while the digit counts are equal.
        if (volume.last_observed_change_at_unix_ms &&
            (!status.freshness.last_observed_change_at_unix_ms ||
             *status.freshness.last_observed_change_at_unix_ms < *volume.last_observed_change_at_unix_ms))
            status.freshness.last_observed_change_at_unix_ms = volume.last_observed_change_at_unix_ms;
        status.targets.push_back(target_of(volume));
    }
    // Must follow the loop, which sets the reason. One failed volume degrades the whole daemon,
    // though searchable stays true.
    status.lifecycle = status.reason ? SearchLifecycle::Degraded : SearchLifecycle::Ready;
    status.capabilities = {continuous, true, continuous, true, SearchElevation::RequiredForFastPath};
    // A single continuous volume is enough to report the continuous mode.
    status.freshness.mode = continuous ? SearchFreshnessMode::ContinuousUsn : SearchFreshnessMode::Snapshot;
    status.freshness.phase = daemon_phase(volumes);
    status.freshness.needs_elevation = needs_elevation;
    status.freshness.last_successful_update_at_unix_ms = snapshot.last_successful_update_at_unix_ms;
    return status;
}

}  // namespace

Result<SearchStatus> build_status_snapshot(DaemonState& state) {
    ReadGuard snapshot(state.snapshot);
    // The poison test comes before the snapshot is dereferenced.
    if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
    return status_document(*snapshot, state.instance_id);
}

}  // namespace norvex
