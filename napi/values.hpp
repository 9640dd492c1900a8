// Making the JavaScript values of the add-on's outputs. Each maker returns nullptr after throwing the
// failure of its Node-API call; a maker given a nullptr value fails too, so a whole output can be written as
// one expression and checked once.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace norvex::addon {

napi_value js_string(napi_env env, std::string_view text);
napi_value js_bool(napi_env env, bool value);
napi_value js_u32(napi_env env, uint32_t value);
napi_value js_f64(napi_env env, double value);
napi_value js_null(napi_env env);
napi_value js_undefined(napi_env env);

struct Property {
    const char* key;
    napi_value value;
};

// A plain object with the properties in the order given (writable, enumerable, configurable).
napi_value js_object(napi_env env, std::initializer_list<Property> properties);

// Adds one property to an object, for properties present only when their value is; false after throwing.
bool set_property(napi_env env, napi_value object, const char* key, napi_value value);

}  // namespace norvex::addon
