// The smallest module that proves the Windows add-on's link to Node-API: it loads in the host and its one
// function, hello(), answers "norvex".
#include <node_api.h>

namespace {

napi_value hello(napi_env env, napi_callback_info) {
    napi_value text = nullptr;
    napi_create_string_utf8(env, "norvex", NAPI_AUTO_LENGTH, &text);
    return text;
}

}  // namespace

NAPI_MODULE_INIT() {
    napi_value function = nullptr;
    if (napi_create_function(env, "hello", NAPI_AUTO_LENGTH, hello, nullptr, &function) != napi_ok) return nullptr;
    if (napi_set_named_property(env, exports, "hello", function) != napi_ok) return nullptr;
    return exports;
}
