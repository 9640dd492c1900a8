/*
 * Collects export records during static initialisation and later turns each into a JavaScript
 * function, enum object or class. The export constructors only store a factory closure; no
 * JavaScript value exists until the module entry calls that factory with an environment. The same
 * records can therefore serve several environments, and class constructors are stored in the
 * environment's own data rather than here.
 */
#include "registry.hpp"

#include <cstring>

#include "addon_data.hpp"

namespace norvex::addon {

namespace {

// A function-local static is built on first use, so exports in other source files can register
// whatever order their static initialisers run in.
std::vector<ExportRecord>& records() {
    static std::vector<ExportRecord> all;
    return all;
}

// Stands in as the constructor of classes registered with a null callback. It looks at no flag, so
// construction from native code is refused as well.
napi_value refuse_new(napi_env env, napi_callback_info /*info*/) {
    throw_failure(env, kNoConstructor);
    return nullptr;
}

napi_value create_function(napi_env env, const char* js_name, const char* native_name, napi_callback callback) {
    napi_value function = nullptr;
    if (!succeeded(env, napi_create_function(env, js_name, NAPI_AUTO_LENGTH, callback, nullptr, &function),
                   std::string("Failed to register function `") + native_name + "`")) {
        return nullptr;
    }
    return function;
}

napi_value create_enum(napi_env env, const std::vector<EnumMember>& members) {
    napi_value object = nullptr;
    if (!succeeded(env, napi_create_object(env, &object), "Failed to create napi object")) return nullptr;
    std::vector<napi_property_descriptor> properties;
    properties.reserve(members.size());
    for (const EnumMember& member : members) {
        napi_value text = nullptr;
        if (!succeeded(env, napi_create_string_utf8(env, member.text.data(), member.text.size(), &text),
                       "Failed to create napi string value")) {
            return nullptr;
        }
        // The key must be a null-terminated string that outlives the record, whereas the text was
        // passed with its length. napi_default sets no attribute, so scripts cannot reconfigure or
        // delete a member either.
        properties.push_back({member.key, nullptr, nullptr, nullptr, nullptr, text, napi_default, nullptr});
    }
    if (!succeeded(env, napi_define_properties(env, object, properties.size(), properties.data()),
                   "Failed to define the enum's members")) {
        return nullptr;
    }
    return object;
}

// Static members go on the class, methods on its prototype. The methods are plain functions rather than
// members of the class template, so a call with a foreign `this` reaches the method, which refuses it with
// its own error instead of the engine's "Illegal invocation".
napi_value create_class(napi_env env, const char* name, napi_callback constructor,
                        const std::vector<napi_property_descriptor>& properties) {
    const std::string failure = std::string("Failed to register class `") + name + "`";
    AddonData* addon = addon_data(env);
    if (addon == nullptr) return nullptr;
    std::vector<napi_property_descriptor> statics;
    std::vector<napi_property_descriptor> methods;
    for (const napi_property_descriptor& property : properties) {
        ((property.attributes & napi_static) != 0 ? statics : methods).push_back(property);
    }
    napi_value js_class = nullptr;
    napi_value prototype = nullptr;
    if (!succeeded(env,
                   napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor ? constructor : guarded<refuse_new>, nullptr,
                                     statics.size(), statics.data(), &js_class),
                   failure) ||
        !succeeded(env, napi_get_named_property(env, js_class, "prototype", &prototype), failure) ||
        !succeeded(env, napi_define_properties(env, prototype, methods.size(), methods.data()), failure)) {
        return nullptr;
    }
    napi_ref reference = nullptr;
    // The initial count of 1 makes this a strong reference, which keeps the class alive even if
    // scripts drop it.
    if (!succeeded(env, napi_create_reference(env, js_class, 1, &reference), failure)) return nullptr;
    auto [slot, inserted] = addon->constructors.try_emplace(name, reference);
    // try_emplace leaves an existing entry alone, so when a class is defined again in one
    // environment the old reference can be deleted before the new one takes its place.
    if (!inserted) {
        napi_delete_reference(env, slot->second);
        slot->second = reference;
    }
    return js_class;
}

}  // namespace

const std::vector<ExportRecord>& export_records() { return records(); }

void register_export(std::string js_name, ExportFactory create) {
    records().push_back(ExportRecord{std::move(js_name), std::move(create)});
}

// The closure copies the pointers, not the characters, so both names must outlive the registry;
// string literals do.
FunctionExport::FunctionExport(const char* js_name, const char* native_name, napi_callback callback) {
    register_export(js_name, [=](napi_env env) { return create_function(env, js_name, native_name, callback); });
}

// The closure owns the list and lends it to create_enum by reference, so it is still whole when
// another environment asks.
EnumExport::EnumExport(const char* js_name, std::vector<EnumMember> members) {
    register_export(js_name, [list = std::move(members)](napi_env env) { return create_enum(env, list); });
}

ClassExport::ClassExport(const char* name, napi_callback constructor,
                         std::vector<napi_property_descriptor> properties) {
    register_export(name, [=](napi_env env) { return create_class(env, name, constructor, properties); });
}

}  // namespace norvex::addon
