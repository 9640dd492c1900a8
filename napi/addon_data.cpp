/*
 * Keeps one AddonData per environment and uses it to build instances of registered classes.
 * addon_data creates the record on first use and hands it to Node-API, which calls the finalizer
 * when the environment goes away. construct_natively looks up the constructor there and raises
 * native_construction around the call.
 */
#include "addon_data.hpp"

#include "error.hpp"

namespace norvex::addon {

namespace {

void finalize_addon_data(napi_env env, void* data, void* /*hint*/) {
    auto* addon = static_cast<AddonData*>(data);
    for (auto& [name, reference] : addon->constructors) napi_delete_reference(env, reference);
    delete addon;
}

}  // namespace

AddonData* addon_data(napi_env env) {
    void* data = nullptr;
    if (!succeeded(env, napi_get_instance_data(env, &data), "Failed to get the add-on's instance data")) {
        return nullptr;
    }
    if (data != nullptr) return static_cast<AddonData*>(data);
    auto* addon = new AddonData;
    if (!succeeded(env, napi_set_instance_data(env, addon, finalize_addon_data, nullptr),
                   "Failed to set the add-on's instance data")) {
        // The environment did not take ownership, so the finalizer will not free this record.
        delete addon;
        return nullptr;
    }
    return addon;
}

napi_value construct_natively(napi_env env, const std::string& class_name, const ConstructionTexts& texts) {
    AddonData* addon = addon_data(env);
    if (addon == nullptr) return nullptr;
    auto found = addon->constructors.find(class_name);
    if (found == addon->constructors.end()) {
        throw_failure(env, texts.missing_class);
        return nullptr;
    }
    napi_value constructor = nullptr;
    if (!succeeded(env, napi_get_reference_value(env, found->second, &constructor), texts.constructor_unreadable)) {
        return nullptr;
    }
    // A reference can be read successfully and still give null, once a weakly held constructor has
    // been collected.
    if (constructor == nullptr) {
        throw_failure(env, texts.constructor_unreadable);
        return nullptr;
    }
    napi_value instance = nullptr;
    addon->native_construction = true;
    napi_status status = napi_new_instance(env, constructor, 0, nullptr, &instance);
    // Lowered before the status is checked, so a failed construction does not leave `new` open to
    // JavaScript.
    addon->native_construction = false;
    if (!succeeded(env, status, texts.instance_failed)) return nullptr;
    return instance;
}

}  // namespace norvex::addon
