/*
 * Starts asynchronous work tied to a promise and settles that promise later. queue_work creates
 * the work, then the promise, and queues last, so the caller gets a promise only for work that was
 * really queued. The failed and cancelled variants build an error and end in settle. Settling uses
 * up the deferred, so each one may be settled only once.
 */
#include "async_task.hpp"

#include "error.hpp"
#include "values.hpp"

namespace norvex::addon::detail {

napi_value queue_work(napi_env env, const char* name, napi_async_execute_callback execute,
                      napi_async_complete_callback complete, void* data, WorkHandles& handles) {
    napi_value resource_name = js_string(env, name);
    if (resource_name == nullptr) return nullptr;
    if (!succeeded(env, napi_create_async_work(env, nullptr, resource_name, execute, complete, data, &handles.work),
                   "Failed to create async work")) {
        return nullptr;
    }
    napi_value promise = nullptr;
    if (!succeeded(env, napi_create_promise(env, &handles.deferred, &promise), "Failed to create promise")) {
        // Work that was not queued is deleted here, so after nullptr the caller must not use
        // handles.work.
        napi_delete_async_work(env, handles.work);
        return nullptr;
    }
    // Should queueing fail, the promise is never handed out and stays unsettled: rejecting it would only
    // report an unhandled rejection to the host.
    if (!succeeded(env, napi_queue_async_work(env, handles.work), "Failed to queue async work")) {
        napi_delete_async_work(env, handles.work);
        return nullptr;
    }
    return promise;
}

void settle_cancelled(napi_env env, napi_deferred deferred) {
    napi_value error = to_js_error(env, AddonError{std::string(status_name(napi_cancelled)), "AbortError"});
    napi_value name = js_string(env, "AbortError");
    if (error != nullptr && name != nullptr &&
        !succeeded(env, napi_set_named_property(env, error, "name", name), "Failed to set property `name`")) {
        // Dropping the error makes settle reject with its pending-exception error instead of one
        // lacking its name.
        error = nullptr;
    }
    settle(env, deferred, nullptr, error);
}

void settle_failed(napi_env env, napi_deferred deferred, std::string reason) {
    settle(env, deferred, nullptr, to_js_error(env, AddonError{std::string(kGenericFailure), std::move(reason)}));
}

void settle(napi_env env, napi_deferred deferred, napi_value value, napi_value error) {
    // A value wins over an error; with neither, the promise is still rejected, so it does not stay
    // open.
    if (value != nullptr) {
        napi_resolve_deferred(env, deferred, value);
        return;
    }
    if (error == nullptr) error = to_js_error(env, AddonError{std::string(kPendingException), ""});
    napi_reject_deferred(env, deferred, error);
}

}  // namespace norvex::addon::detail
