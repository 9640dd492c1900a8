// searchStatus: the search daemon's state as a JavaScript object. Never throws because of the daemon; only
// a failure to make the JavaScript values is thrown.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "backend.hpp"
#include "client/search_status_query.hpp"
#include "error.hpp"
#include "protocol/status.hpp"
#include "registry.hpp"
#include "values.hpp"

namespace norvex::addon {
namespace {

// Gives scripts the enum's text rather than its number, so the numeric values never reach
// JavaScript.
template <class E>
napi_value js_enum(napi_env env, E value) {
    return js_string(env, enum_text(value));
}

// For fields whose key is always present: a missing text becomes null. Fields that go through
// set_when_present are left off the object instead, so scripts read undefined there.
napi_value js_nullable_text(napi_env env, const std::optional<std::string>& text) {
    return text ? js_string(env, *text) : js_null(env);
}

// Counts above the 32-bit range read as its maximum rather than wrapping to a small number.
napi_value js_saturated_count(napi_env env, uint64_t count) {
    // The comparison is done in 64 bits before narrowing; the other way round the high bits would
    // be lost first. A count of 4294967301 gives 4294967295, not 5.
    return js_u32(env, static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max())));
}

// Shared by the whole status and by single targets, both of which pass it to set_when_present as
// the maker.
napi_value js_reason(napi_env env, const SearchStatusReason& reason) {
    return js_object(env, {{"code", js_enum(env, reason.code)},
                           {"recoverable", js_bool(env, reason.recoverable)},
                           {"message", js_string(env, reason.message)}});
}

// Sets the property only when the value is there; false after throwing.
template <class T, class Make>
bool set_when_present(napi_env env, napi_value object, const char* key, const std::optional<T>& value, Make make) {
    // An absent value counts as success, and `make` is not called for it. False therefore means a
    // failure and lets callers chain several properties with `||`.
    return !value || set_property(env, object, key, make(env, *value));
}

// Fields in the initial list appear on each target, with null where a nullable text is missing.
// The three set afterwards exist only when the daemon's status carries them.
napi_value js_target(napi_env env, const SearchTargetStatus& target) {
    napi_value object = js_object(env, {{"id", js_string(env, target.id)},
                                        {"kind", js_enum(env, target.kind)},
                                        {"root", js_string(env, target.root)},
                                        {"searchable", js_bool(env, target.searchable)},
                                        {"indexRevision", js_nullable_text(env, target.index_revision)},
                                        {"freshnessPhase", js_enum(env, target.freshness_phase)},
                                        {"lastSuccessfulUpdateAtUnixMs",
                                         js_nullable_text(env, target.last_successful_update_at_unix_ms)}});
    // The null test has to come first because the setters need the object. The chain stops at the
    // first failure, so no further property is attempted while an exception is pending.
    if (object == nullptr ||
        !set_when_present(env, object, "activeGenerationId", target.active_generation_id, js_string) ||
        !set_when_present(env, object, "durableNextUsn", target.durable_next_usn, js_string) ||
        !set_when_present(env, object, "reason", target.reason, js_reason)) {
        return nullptr;
    }
    return object;
}

// Keeps the order of the status's targets; with none, scripts get an empty array rather than null.
napi_value js_targets(napi_env env, const std::vector<SearchTargetStatus>& targets) {
    napi_value array = nullptr;
    if (!succeeded(env, napi_create_array_with_length(env, targets.size(), &array), "Failed to create napi Array")) {
        return nullptr;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        napi_value target = js_target(env, targets[i]);
        // One target that cannot be converted abandons the whole array, so scripts never see a
        // partly filled one.
        if (target == nullptr) return nullptr;
        if (!succeeded(env, napi_set_element(env, array, static_cast<uint32_t>(i), target),
                       "Failed to set element with index `" + std::to_string(i) + "`")) {
            return nullptr;
        }
    }
    return array;
}

// The nested objects and the target array are arguments of the outer js_object call, so they are
// made before the object that holds them. An unknown protocol version is given as null, which
// keeps it distinct from a version 0.
napi_value js_status(napi_env env, const SearchStatus& status) {
    const SearchCapabilities& capabilities = status.capabilities;
    const SearchFreshnessStatus& freshness = status.freshness;
    napi_value object = js_object(
        env,
        {{"schemaVersion", js_u32(env, status.schema_version)},
         {"daemonProtocolVersion",
          status.daemon_protocol_version ? js_u32(env, *status.daemon_protocol_version) : js_null(env)},
         {"daemonInstanceId", js_nullable_text(env, status.daemon_instance_id)},
         {"platform", js_enum(env, status.platform)},
         {"lifecycle", js_enum(env, status.lifecycle)},
         {"daemonReachable", js_bool(env, status.daemon_reachable)},
         {"searchable", js_bool(env, status.searchable)},
         {"indexRevision", js_nullable_text(env, status.index_revision)},
         {"counts", js_object(env, {{"total", js_saturated_count(env, status.counts.total)},
                                    {"files", js_saturated_count(env, status.counts.files)},
                                    {"dirs", js_saturated_count(env, status.counts.dirs)}})},
         {"capabilities",
          js_object(env, {{"continuousFreshness", js_bool(env, capabilities.continuous_freshness)},
                          {"refreshBarrier", js_bool(env, capabilities.refresh_barrier)},
                          {"incrementalCheckpoint", js_bool(env, capabilities.incremental_checkpoint)},
                          {"perTargetFreshness", js_bool(env, capabilities.per_target_freshness)},
                          {"elevation", js_enum(env, capabilities.elevation)}})},
         {"freshness",
          js_object(env, {{"mode", js_enum(env, freshness.mode)},
                          {"phase", js_enum(env, freshness.phase)},
                          {"needsElevation", js_bool(env, freshness.needs_elevation)},
                          {"lastSuccessfulUpdateAtUnixMs",
                           js_nullable_text(env, freshness.last_successful_update_at_unix_ms)},
                          {"lastObservedChangeAtUnixMs",
                           js_nullable_text(env, freshness.last_observed_change_at_unix_ms)}})},
         {"targets", js_targets(env, status.targets)}});
    // The reason is added last because its key exists only when there is something to explain;
    // scripts can test for the key itself.
    if (object == nullptr || !set_when_present(env, object, "reason", status.reason, js_reason)) return nullptr;
    return object;
}

// Ignores its arguments and runs the query on the JavaScript thread, which waits until it returns.
// The query yields a plain status instead of a result that may hold an error, so there is no
// failure branch here.
napi_value search_status(napi_env env, napi_callback_info /*info*/) {
    // Two platforms are told apart: "win32" maps to Win32, and a backend with any other name is
    // reported as Darwin.
    const SearchPlatform platform = backend::kPlatformName == "win32" ? SearchPlatform::Win32 : SearchPlatform::Darwin;
    return js_status(env, daemon_client::query_search_status(platform));
}

// Scripts see the first name; the second turns up only in the message of a failed registration.
// guarded turns a C++ exception from the query or the conversion into a JavaScript one.
const FunctionExport search_status_export("searchStatus", "search_status", guarded<search_status>);

}  // namespace
}  // namespace norvex::addon
