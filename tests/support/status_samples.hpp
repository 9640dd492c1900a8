// Status documents for tests: one with every optional field present, one with every optional field
// absent, so that each of the two absent forms (null and left out) is exercised.
#pragma once

#include "protocol/status.hpp"

namespace norvex::test {

// The message holds non-ASCII text, quotes, a tab and a line feed, characters that a text encoding
// must escape or carry through unchanged.
inline SearchStatusReason sample_reason() {
    return SearchStatusReason{SearchStatusReasonCode::StorageFull, true, "写入失败: \"disk\"\tfull\n"};
}

inline SearchStatus full_status() {
    SearchStatus s;
    s.daemon_protocol_version = 2;
    s.daemon_instance_id = "d-41-1700000000000000000-1";
    s.platform = SearchPlatform::Win32;
    s.lifecycle = SearchLifecycle::Degraded;
    s.daemon_reachable = true;
    s.searchable = true;
    s.index_revision = "r-41-1700000000000000000-0";
    // UINT64_MAX is more than a double holds exactly, so a count that passes through one on the
    // way does not come back the same.
    s.counts = SearchCounts{UINT64_MAX, 7, 3};
    s.capabilities = SearchCapabilities{true, true, false, true, SearchElevation::RequiredForFastPath};
    // The two times differ in their last digits, so that swapped fields show up in a comparison.
    s.freshness = SearchFreshnessStatus{SearchFreshnessMode::ContinuousUsn, SearchFreshnessPhase::CatchingUp, true,
                                        "1700000000123", "1700000000456"};
    SearchTargetStatus target;
    target.id = "C";
    target.kind = SearchTargetKind::Volume;
    target.root = "C:\\";
    target.searchable = true;
    target.index_revision = "r-41-1700000000000000000-2";
    target.freshness_phase = SearchFreshnessPhase::Watching;
    target.active_generation_id = "g-0123456789abcdef";
    // Negative, so that the sign has to survive in the string too.
    target.durable_next_usn = "-12";
    target.last_successful_update_at_unix_ms = "1700000000123";
    target.reason = sample_reason();
    s.targets = {target};
    s.reason = sample_reason();
    return s;
}

// Fields not set here keep the defaults of their types. The one target is there so that its own
// optional fields are covered as absent, which an empty list would not do.
inline SearchStatus minimal_status() {
    SearchStatus s;
    s.platform = SearchPlatform::Darwin;
    s.lifecycle = SearchLifecycle::Ready;
    SearchTargetStatus target;
    target.id = "/";
    target.kind = SearchTargetKind::Root;
    target.root = "/";
    target.freshness_phase = SearchFreshnessPhase::NotApplicable;
    s.targets = {target};
    return s;
}

}  // namespace norvex::test
