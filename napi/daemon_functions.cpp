// The daemon functions: startDaemon, startDaemonElevated, stopDaemon, daemonSearch, daemonStatus and
// daemonRefresh. All but daemonRefresh block the JavaScript thread for their exchange with the daemon;
// daemonRefresh waits on a Node-API worker thread.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "args.hpp"
#include "async_task.hpp"
#include "backend.hpp"
#include "client/daemon_client.hpp"
#include "error.hpp"
#include "norvex_class.hpp"
#include "protocol/status.hpp"
#include "registry.hpp"
#include "values.hpp"

namespace norvex::addon {
namespace {

// Undefined on success; a failure is thrown with its text.
napi_value undefined_or_throw(napi_env env, const Result<void>& outcome) {
    // The nullptr tells Node-API callers that an exception is pending. The failure's text becomes
    // the message of an Error whose `code` is "GenericFailure".
    if (!outcome) {
        throw_failure(env, outcome.error());
        return nullptr;
    }
    return js_undefined(env);
}

// Holds the JavaScript thread until the backend call returns.
napi_value start_daemon(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 1);
    if (!args) return nullptr;
    // An omitted root becomes "/". An empty optional is a different case: the argument could not
    // be read and the exception is already pending, so the daemon must not be started.
    auto root = read_or<std::string, read_text>(env, args->values[0], "/");
    if (!root) return nullptr;
    return undefined_or_throw(env, backend::start_daemon(*root));
}

// Reads its argument as start_daemon does; only the backend call differs, which may go through the
// system's elevation prompt.
napi_value start_daemon_elevated(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 1);
    if (!args) return nullptr;
    auto root = read_or<std::string, read_text>(env, args->values[0], "/");
    if (!root) return nullptr;
    return undefined_or_throw(env, backend::start_daemon_elevated(*root));
}

// The client's answer goes out as a plain boolean; this function turns no outcome into an
// exception.
napi_value stop_daemon(napi_env env, napi_callback_info /*info*/) { return js_bool(env, daemon_client::stop_daemon()); }

napi_value daemon_search(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 2);
    if (!args) return nullptr;
    auto query = read_text(env, args->values[0]);
    if (!query) return nullptr;
    // The query is required, while the limit falls back to kDefaultSearchLimit when it is omitted.
    auto limit = read_or<uint32_t, read_u32>(env, args->values[1], kDefaultSearchLimit);
    if (!limit) return nullptr;
    auto found = daemon_client::daemon_search(*query, *limit);
    // An empty outcome becomes null and not an exception, so a caller can tell it from a search
    // that ran and matched nothing, which still yields an output object.
    if (!found) return js_null(env);
    return to_js(env, SearchOutput{std::move(found->results), found->total_found, found->elapsed_ms});
}

napi_value daemon_status(napi_env env, napi_callback_info /*info*/) {
    auto counts = daemon_client::daemon_status();
    // Null here has the same meaning as in daemon_search: the client gave no counts. Callers must
    // test for it before reading `total`.
    if (!counts) return js_null(env);
    return js_object(env, {{"total", js_u32(env, counts->total)},
                           {"files", js_u32(env, counts->files)},
                           {"dirs", js_u32(env, counts->dirs)},
                           {"elapsedSecs", js_f64(env, counts->elapsed_secs)}});
}

// A refusal with a structured reason: the reason's message, its code's text as `code`, and `recoverable`.
napi_value refusal_error(napi_env env, const SearchStatusReason& reason) {
    // Only builds the error and does not throw it, so that `recoverable` can be added before
    // JavaScript sees it. The status field of AddonError is what ends up as the error's `code`.
    napi_value error = to_js_error(env, AddonError{std::string(enum_text(reason.code)), reason.message});
    napi_value recoverable = js_bool(env, reason.recoverable);
    if (error == nullptr || recoverable == nullptr) return nullptr;
    if (!succeeded(env, napi_set_named_property(env, error, "recoverable", recoverable),
                   "Failed to set property `recoverable`")) {
        return nullptr;
    }
    return error;
}

// Holds no state and has three ends. An error from compute rejects with "GenericFailure", a
// refusal rejects with the error made by refusal_error, and a finished refresh resolves with its
// counts, even when `failedVolumes` is above zero.
struct DaemonRefreshTask {
    using Output = daemon_client::DaemonRefreshOutcome;
    static constexpr const char* kName = "DaemonRefreshTask";

    Result<Output> compute() { return daemon_client::daemon_refresh(); }

    // A refusal rejects the promise: the error is thrown here and the pending exception settles it.
    static napi_value to_js(napi_env env, Output&& outcome) {
        // get_if yields nullptr when the outcome holds another alternative, so this test picks the
        // case without throwing.
        if (const auto* refused = std::get_if<daemon_client::DaemonRefreshRefused>(&outcome)) {
            napi_value error = refusal_error(env, refused->reason);
            if (error != nullptr) napi_throw(env, error);
            // A nullptr value makes detail::settle reject with the exception that is pending,
            // which is the one thrown just above.
            return nullptr;
        }
        // For an alternative other than DaemonRefreshed std::get would throw
        // std::bad_variant_access, which QueuedTask::complete catches and turns into a rejection.
        const auto& refreshed = std::get<daemon_client::DaemonRefreshed>(outcome);
        return js_object(env, {{"refreshedVolumes", js_u32(env, refreshed.refreshed_volumes)},
                               {"failedVolumes", js_u32(env, refreshed.failed_volumes)},
                               {"needsElevation", js_bool(env, refreshed.needs_elevation)},
                               {"elapsedSecs", js_f64(env, refreshed.elapsed_secs)}});
    }
};

// Returns the promise before the exchange with the daemon is done, or nullptr when queueing threw.
napi_value daemon_refresh(napi_env env, napi_callback_info /*info*/) { return queue_task(env, DaemonRefreshTask{}); }

// Each export wraps its function in `guarded`; a new daemon function needs its own object here to
// be reachable from JavaScript.
const FunctionExport start_daemon_export("startDaemon", "start_daemon", guarded<start_daemon>);
const FunctionExport start_daemon_elevated_export("startDaemonElevated", "start_daemon_elevated",
                                                  guarded<start_daemon_elevated>);
const FunctionExport stop_daemon_export("stopDaemon", "stop_daemon", guarded<stop_daemon>);
const FunctionExport daemon_search_export("daemonSearch", "daemon_search", guarded<daemon_search>);
const FunctionExport daemon_status_export("daemonStatus", "daemon_status", guarded<daemon_status>);
const FunctionExport daemon_refresh_export("daemonRefresh", "daemon_refresh", guarded<daemon_refresh>);

}  // namespace
}  // namespace norvex::addon
