/*
 * Turns failures into JavaScript Error objects and throws them into the environment. succeeded and
 * throw_failure both build an AddonError and hand it to throw_error, which creates the Error and
 * throws it unless an exception is already pending. to_js_error makes the value without throwing
 * it, for callers that reject a promise or add properties first. The environment's pending
 * exception is the one state these functions share.
 */
#include "error.hpp"

#include <array>

namespace norvex::addon {

namespace {

// Indexed by the numeric value of napi_status, so the order must follow that enum: napi_ok is 0
// and gives "Ok", napi_generic_failure is 9 and gives "GenericFailure".
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

napi_value new_js_error(napi_env env, const AddonError& error) {
    napi_value code = nullptr;
    napi_value message = nullptr;
    napi_value value = nullptr;
    if (napi_create_string_utf8(env, error.status.data(), error.status.size(), &code) != napi_ok ||
        napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
        napi_create_error(env, code, message, &value) != napi_ok) {
        return nullptr;
    }
    return value;
}

}  // namespace

std::string_view status_name(napi_status status) {
    // The bounds test makes a status newer than the table harmless to look up: 22 is the last
    // named one, 23 gives "Unknown".
    auto index = static_cast<size_t>(status);
    return index < kStatusNames.size() ? kStatusNames[index] : std::string_view("Unknown");
}

std::string printed(const AddonError& error) {
    if (error.reason.empty()) return error.status;
    return error.status + ", " + error.reason;
}

napi_value to_js_error(napi_env env, const AddonError& error) {
    // For "PendingException" the reason is ignored and the pending exception is taken out of the
    // environment. The caller then holds the only report of the failure and has to throw it or
    // reject with it.
    if (error.status != kPendingException) return new_js_error(env, error);
    napi_value pending = nullptr;
    if (napi_get_and_clear_last_exception(env, &pending) != napi_ok) return nullptr;
    return pending;
}

void throw_error(napi_env env, const AddonError& error) {
    bool pending = false;
    // The first exception wins, so a general message from an outer call cannot replace the more
    // exact one thrown deeper down. Nothing is thrown either when the environment cannot be asked.
    if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
    napi_value value = new_js_error(env, error);
    if (value != nullptr) napi_throw(env, value);
}

bool succeeded(napi_env env, napi_status status, std::string_view reason) {
    if (status == napi_ok) return true;
    throw_error(env, AddonError{std::string(status_name(status)), std::string(reason)});
    return false;
}

void throw_failure(napi_env env, std::string reason) {
    throw_error(env, AddonError{std::string(kGenericFailure), std::move(reason)});
}

}  // namespace norvex::addon
