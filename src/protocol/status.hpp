// The status document: the daemon's structured answer to a "STATUS_V2" request, and the reason record
// that also forms the body of an "ERR_V2" reply. Plain values; writing and reading are pure and may run
// on any thread.
//
// Wire form: one compact JSON object, camelCase keys in the declared order of each record below.
// Optional fields are either written as null or left out when absent, as noted per field. The reader is
// strict: an unknown key at any depth, a missing or repeated key, a null for a required key, a number
// that is negative, fractional or too wide, or an enum text outside its table refuses the whole text.
// It also takes an enum as {"text":null} and any record as an array of its values in declared order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvex {

enum class SearchPlatform : uint8_t { Win32, Darwin };
enum class SearchLifecycle : uint8_t { Stopped, Starting, Building, Ready, Degraded, Stopping, Failed };
enum class SearchElevation : uint8_t { RequiredForFastPath, NotRequired };
enum class SearchTargetKind : uint8_t { Volume, Root };
enum class SearchFreshnessMode : uint8_t { ContinuousUsn, Snapshot };
enum class SearchFreshnessPhase : uint8_t {
    Inactive,
    Initializing,
    Watching,
    CatchingUp,
    Compacting,
    Degraded,
    NotApplicable,
};
enum class SearchStatusReasonCode : uint8_t {
    Permission,
    JournalGap,
    VolumeChanged,
    CheckpointInvalid,
    StorageFull,
    CorruptState,
    Io,
    InitialBuildFailed,
    UnsupportedCapability,
    Unknown,
};

// The text of every variant of a status enum, in variant order.
template <class E>
struct StatusEnumTexts;
template <>
struct StatusEnumTexts<SearchPlatform> {
    static constexpr std::array<std::string_view, 2> texts{"win32", "darwin"};
};
template <>
struct StatusEnumTexts<SearchLifecycle> {
    static constexpr std::array<std::string_view, 7> texts{"stopped",  "starting", "building", "ready",
                                                           "degraded", "stopping", "failed"};
};
template <>
struct StatusEnumTexts<SearchElevation> {
    static constexpr std::array<std::string_view, 2> texts{"required-for-fast-path", "not-required"};
};
template <>
struct StatusEnumTexts<SearchTargetKind> {
    static constexpr std::array<std::string_view, 2> texts{"volume", "root"};
};
template <>
struct StatusEnumTexts<SearchFreshnessMode> {
    static constexpr std::array<std::string_view, 2> texts{"continuous-usn", "snapshot"};
};
template <>
struct StatusEnumTexts<SearchFreshnessPhase> {
    static constexpr std::array<std::string_view, 7> texts{"inactive",   "initializing", "watching",      "catching-up",
                                                           "compacting", "degraded",     "not-applicable"};
};
template <>
struct StatusEnumTexts<SearchStatusReasonCode> {
    static constexpr std::array<std::string_view, 10> texts{
        "permission",    "journal-gap", "volume-changed",       "checkpoint-invalid",     "storage-full",
        "corrupt-state", "io",          "initial-build-failed", "unsupported-capability", "unknown"};
};

template <class E>
constexpr std::string_view enum_text(E value) {
    return StatusEnumTexts<E>::texts[static_cast<size_t>(value)];
}

// Exact match, letter case included.
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
    const auto& texts = StatusEnumTexts<E>::texts;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

struct SearchCounts {
    uint64_t total = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
    bool operator==(const SearchCounts&) const = default;
};

struct SearchCapabilities {
    bool continuous_freshness = false;
    bool refresh_barrier = false;
    bool incremental_checkpoint = false;
    bool per_target_freshness = false;
    SearchElevation elevation{};
    bool operator==(const SearchCapabilities&) const = default;
};

struct SearchFreshnessStatus {
    SearchFreshnessMode mode{};
    SearchFreshnessPhase phase{};
    bool needs_elevation = false;
    // Decimal milliseconds since 1970, as text; written as null when absent.
    std::optional<std::string> last_successful_update_at_unix_ms;
    std::optional<std::string> last_observed_change_at_unix_ms;
    bool operator==(const SearchFreshnessStatus&) const = default;
};

struct SearchStatusReason {
    SearchStatusReasonCode code{};
    bool recoverable = false;
    std::string message;
    bool operator==(const SearchStatusReason&) const = default;
};

struct SearchTargetStatus {
    std::string id;
    SearchTargetKind kind{};
    std::string root;
    bool searchable = false;
    std::optional<std::string> index_revision;  // null when absent
    SearchFreshnessPhase freshness_phase{};
    std::optional<std::string> active_generation_id;               // key left out when absent
    std::optional<std::string> durable_next_usn;                   // key left out when absent
    std::optional<std::string> last_successful_update_at_unix_ms;  // null when absent
    std::optional<SearchStatusReason> reason;                      // key left out when absent
    bool operator==(const SearchTargetStatus&) const = default;
};

struct SearchStatus {
    uint32_t schema_version = 1;
    std::optional<uint32_t> daemon_protocol_version;  // null when absent
    std::optional<std::string> daemon_instance_id;    // null when absent
    SearchPlatform platform{};
    SearchLifecycle lifecycle{};
    bool daemon_reachable = false;
    bool searchable = false;
    std::optional<std::string> index_revision;  // null when absent
    SearchCounts counts;
    SearchCapabilities capabilities;
    SearchFreshnessStatus freshness;
    std::vector<SearchTargetStatus> targets;
    std::optional<SearchStatusReason> reason;  // key left out when absent
    bool operator==(const SearchStatus&) const = default;
};

// Compact JSON; never holds a raw line break.
std::string write_status_json(const SearchStatus& status);
std::string write_status_json(const SearchStatusReason& reason);

// Each reads one whole text holding exactly one JSON value (white space around it allowed). The error is
// the reader's own message; nothing partial is returned.
Result<SearchStatus> read_search_status(std::string_view text);
Result<SearchStatusReason> read_search_status_reason(std::string_view text);

}  // namespace norvex
