/*
 * Turns C++ strings, numbers and flags into JavaScript values, each through one Node-API call
 * whose status goes to succeeded() with the message for its failure. A nullptr from one maker
 * travels through js_object and set_property as a failure of their own, so nested calls need no
 * check between them.
 */
#include "values.hpp"

#include <string>

#include "error.hpp"

namespace norvex::addon {

napi_value js_string(napi_env env, std::string_view text) {
    napi_value value = nullptr;
    // The length is passed explicitly, so the view needs no terminating NUL and a NUL inside it
    // stays part of the string.
    if (!succeeded(env, napi_create_string_utf8(env, text.data(), text.size(), &value),
                   "Failed to create napi string value")) {
        return nullptr;
    }
    return value;
}

napi_value js_bool(napi_env env, bool flag) {
    napi_value value = nullptr;
    if (!succeeded(env, napi_get_boolean(env, flag, &value), "Failed to create napi boolean value")) return nullptr;
    return value;
}

napi_value js_u32(napi_env env, uint32_t number) {
    napi_value value = nullptr;
    if (!succeeded(env, napi_create_uint32(env, number, &value), "Failed to create napi number value")) {
        return nullptr;
    }
    return value;
}

napi_value js_f64(napi_env env, double number) {
    napi_value value = nullptr;
    if (!succeeded(env, napi_create_double(env, number, &value), "Failed to create napi number value")) {
        return nullptr;
    }
    return value;
}

napi_value js_null(napi_env env) {
    napi_value value = nullptr;
    if (!succeeded(env, napi_get_null(env, &value), "Failed to create napi null value")) return nullptr;
    return value;
}

napi_value js_undefined(napi_env env) {
    napi_value value = nullptr;
    if (!succeeded(env, napi_get_undefined(env, &value), "Failed to create napi undefined value")) return nullptr;
    return value;
}

bool set_property(napi_env env, napi_value object, const char* key, napi_value value) {
    // The maker that produced the nullptr has already reported its failure; no second error is
    // raised over it.
    if (value == nullptr) return false;
    return succeeded(env, napi_set_named_property(env, object, key, value),
                     std::string("Failed to set property `") + key + "`");
}

napi_value js_object(napi_env env, std::initializer_list<Property> properties) {
    // The makers in the braces have all run before this body starts, so a failed one is caught
    // here before an object is created.
    for (const Property& property : properties) {
        if (property.value == nullptr) return nullptr;
    }
    napi_value object = nullptr;
    if (!succeeded(env, napi_create_object(env, &object), "Failed to create napi object")) return nullptr;
    for (const Property& property : properties) {
        if (!set_property(env, object, property.key, property.value)) return nullptr;
    }
    return object;
}

}  // namespace norvex::addon
