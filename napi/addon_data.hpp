// What the add-on keeps per Node.js environment: the main thread and every worker thread that loads the
// module get their own, since a JavaScript value or reference of one environment is meaningless in another.
// Only touched on its environment's JavaScript thread.
#pragma once

#include <node_api.h>

#include <string>
#include <unordered_map>

namespace norvex::addon {

struct AddonData {
    // The constructor of every registered class, by class name.
    std::unordered_map<std::string, napi_ref> constructors;
    // Set only while native code makes an instance; JavaScript's `new` is refused otherwise.
    bool native_construction = false;
};

// The environment's data, made on first use; nullptr after throwing.
AddonData* addon_data(napi_env env);

// The texts a failed native construction reports; they name the operation that asked for it.
struct ConstructionTexts {
    std::string missing_class;
    std::string constructor_unreadable;
    std::string instance_failed;
};

// A new instance of a registered class made with no arguments, with `new` permitted for this call only.
// nullptr after throwing; an exception raised by the constructor itself stays the one thrown.
napi_value construct_natively(napi_env env, const std::string& class_name, const ConstructionTexts& texts);

}  // namespace norvex::addon
