// The module entry, the member-less task classes and the string enums.
#include <exception>

#include "error.hpp"
#include "registry.hpp"
#include "sys/loaded_module.hpp"

namespace norvex::addon {
namespace {

void define_exports(napi_env env, napi_value exports) {
    for (const ExportRecord& record : export_records()) {
        napi_value value = record.create(env);
        if (value == nullptr) continue;
        succeeded(env, napi_set_named_property(env, exports, record.js_name.c_str(), value),
                  "Failed to register export `" + record.js_name + "`");
    }
}

// The names of the asynchronous work items; JavaScript never receives an instance of them.
const ClassExport build_index_task("BuildIndexTask", nullptr, {});
const ClassExport build_index_v2_task("BuildIndexV2Task", nullptr, {});
const ClassExport refresh_index_task("RefreshIndexTask", nullptr, {});
const ClassExport sync_index_task("SyncIndexTask", nullptr, {});
const ClassExport daemon_refresh_task("DaemonRefreshTask", nullptr, {});

}  // namespace
}  // namespace norvex::addon

// A failed export throws into the environment and the rest are still defined; the host sees the first
// exception when the entry returns. The pool's threads, the pending-launch record and the mapped generations
// outlive a worker that loaded the module, so it is pinned; should that fail it loads as any add-on does.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    (void)norvex::sys::pin_current_module();
    norvex::sys::use_binary_standard_streams();
    try {
        norvex::addon::define_exports(env, exports);
    } catch (const std::exception& e) {
        norvex::addon::throw_failure(env, e.what());
    }
    return exports;
}
