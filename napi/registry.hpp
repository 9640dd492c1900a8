// The exports the module entry defines on every exports object it is given. Each export registers itself
// from a static initialiser beside its own code, so nothing but these records is made at load: no thread
// starts and no file is touched until JavaScript calls in.
#pragma once

#include <node_api.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace norvex::addon {

// Makes an export's JavaScript value in one environment; nullptr after throwing.
using ExportFactory = std::function<napi_value(napi_env)>;

struct ExportRecord {
    std::string js_name;
    ExportFactory create;
};

// Every record registered so far, in registration order (which means nothing to the host).
const std::vector<ExportRecord>& export_records();

void register_export(std::string js_name, ExportFactory create);

// A native callback that lets no C++ exception reach Node-API: one escaping from the core becomes a thrown
// "GenericFailure".
template <napi_value (*Callback)(napi_env, napi_callback_info)>
napi_value guarded(napi_env env, napi_callback_info info) noexcept {
    try {
        return Callback(env, info);
    } catch (const std::exception& e) {
        throw_failure(env, e.what());
    } catch (...) {
        throw_failure(env, "unexpected native exception");
    }
    return nullptr;
}

// A JavaScript function. The native name is what a registration failure reports.
struct FunctionExport {
    FunctionExport(const char* js_name, const char* native_name, napi_callback callback);
};

// A string enum: an object with one read-only, non-enumerable property per member, the key being the
// member's name and the value its text.
struct EnumMember {
    const char* key;
    std::string_view text;
};
struct EnumExport {
    EnumExport(const char* js_name, std::vector<EnumMember> members);
};

// A class. Without a constructor callback, JavaScript's `new` is refused; with one, the callback decides.
// The constructor is kept per environment (see addon_data.hpp) for native code to make instances.
struct ClassExport {
    ClassExport(const char* name, napi_callback constructor, std::vector<napi_property_descriptor> properties);
};

// The text every refused `new` throws.
inline constexpr const char* kNoConstructor = "Class contains no `constructor`, can not new it!";

}  // namespace norvex::addon
