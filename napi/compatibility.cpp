// getIndexCompatibility: the compatibility record of the running build, the one its generations carry.
#include "backend.hpp"
#include "registry.hpp"
#include "store/index.hpp"
#include "values.hpp"

namespace norvex::addon {
namespace {

// Takes no arguments and computes the record afresh on each call. The name passed in is fixed by
// the variant that was built, so `platform` does not depend on the system the add-on happens to
// run on.
napi_value get_index_compatibility(napi_env env, napi_callback_info /*info*/) {
    const IndexCompatibility compatibility = compatibility_for(backend::kPlatformName);
    return js_object(env, {{"indexFormatVersion", js_u32(env, compatibility.index_format_version)},
                           {"nativeAbi", js_string(env, compatibility.native_abi)},
                           {"normalizationRulesVersion", js_u32(env, compatibility.normalization_rules_version)},
                           {"platform", js_string(env, compatibility.platform)},
                           {"arch", js_string(env, compatibility.arch)}});
}

// Nothing else in this file refers to the function, so this object is its one way out to
// JavaScript.
const FunctionExport get_index_compatibility_export("getIndexCompatibility", "get_index_compatibility",
                                                    guarded<get_index_compatibility>);

}  // namespace
}  // namespace norvex::addon
