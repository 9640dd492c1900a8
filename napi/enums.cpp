// The string enums: the JavaScript faces of the status document's enums. The texts are the status
// document's own; only the member names are given here, in variant order.
#include <cstddef>
#include <vector>

#include "protocol/status.hpp"
#include "registry.hpp"

namespace norvex::addon {
namespace {

// Pairs keys[i] with texts[i], so the member names must stand in the variant order of E. For
// SearchPlatform, "Win32" takes texts[0] and "Darwin" takes texts[1].
template <class E, size_t N>
EnumExport status_enum(const char* js_name, const char* const (&keys)[N]) {
    constexpr const auto& texts = StatusEnumTexts<E>::texts;
    // N is deduced from the braced list, so a variant added without a name here stops the build.
    // Only the count is checked: two swapped names would still compile and carry each other's
    // texts.
    static_assert(N == texts.size(), "one member name per variant");
    std::vector<EnumMember> members;
    for (size_t i = 0; i < N; ++i) members.push_back(EnumMember{keys[i], texts[i]});
    return EnumExport(js_name, std::move(members));
}

const EnumExport search_platform = status_enum<SearchPlatform>("SearchPlatform", {"Win32", "Darwin"});

const EnumExport search_elevation =
    status_enum<SearchElevation>("SearchElevation", {"RequiredForFastPath", "NotRequired"});

// Seven names, so N is 7. "Degraded" also occurs in SearchFreshnessPhase, but each enum takes its
// text from its own table.
const EnumExport search_lifecycle = status_enum<SearchLifecycle>(
    "SearchLifecycle", {"Stopped", "Starting", "Building", "Ready", "Degraded", "Stopping", "Failed"});

const EnumExport search_target_kind = status_enum<SearchTargetKind>("SearchTargetKind", {"Volume", "Root"});

const EnumExport search_freshness_mode =
    status_enum<SearchFreshnessMode>("SearchFreshnessMode", {"ContinuousUsn", "Snapshot"});

const EnumExport search_freshness_phase = status_enum<SearchFreshnessPhase>(
    "SearchFreshnessPhase",
    {"Inactive", "Initializing", "Watching", "CatchingUp", "Compacting", "Degraded", "NotApplicable"});

// A new reason code needs its name at the same position here as in its text table.
const EnumExport search_status_reason_code = status_enum<SearchStatusReasonCode>(
    "SearchStatusReasonCode", {"Permission", "JournalGap", "VolumeChanged", "CheckpointInvalid", "StorageFull",
                               "CorruptState", "Io", "InitialBuildFailed", "UnsupportedCapability", "Unknown"});

}  // namespace
}  // namespace norvex::addon
