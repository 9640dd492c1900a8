// Errors of the add-on as JavaScript sees them: a Node-API status name and a reason, thrown or rejected as an
// `Error` whose message is the reason and whose `code` is the status name.
//
// Convention of the add-on's JavaScript-facing code: a function that fails throws into the environment and
// returns nullptr (for a napi_value) or an empty optional; its caller returns at once and lets the pending
// exception travel to JavaScript.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

namespace norvex::addon {

inline constexpr std::string_view kGenericFailure = "GenericFailure";
inline constexpr std::string_view kInvalidArg = "InvalidArg";
inline constexpr std::string_view kPendingException = "PendingException";

struct AddonError {
    std::string status;
    std::string reason;
};

// The name of a Node-API status, "Unknown" for a code this add-on does not know.
std::string_view status_name(napi_status status);

// The form written to the console: "status, reason", or the status alone when the reason is empty.
std::string printed(const AddonError& error);

// The JavaScript value for an error; for "PendingException" the exception already pending, taken out of the
// environment. nullptr when not even that could be made.
napi_value to_js_error(napi_env env, const AddonError& error);

// Throws the error unless an exception is already pending, which then stays the one thrown.
void throw_error(napi_env env, const AddonError& error);

// Throws an error with the status of a failed Node-API call. Returns whether the call succeeded, for
// `if (!succeeded(env, napi_xxx(...), "Failed to ...")) return nullptr;`.
bool succeeded(napi_env env, napi_status status, std::string_view reason);

// Throws a "GenericFailure" with the add-on's own text.
void throw_failure(napi_env env, std::string reason);

}  // namespace norvex::addon
