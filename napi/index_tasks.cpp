// The version-1 index functions: buildIndex, buildIndexRoots, buildIndexCached and refreshIndex. Each walks
// its roots on a Node-API worker thread and resolves to a new `Norvex` instance; the cached ones keep one
// version-1 cache file per root.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "async_task.hpp"
#include "backend.hpp"
#include "error.hpp"
#include "norvex_class.hpp"
#include "registry.hpp"
#include "roots.hpp"
#include "store/cache.hpp"
#include "sys/files.hpp"

namespace norvex::addon {
namespace {

// A failure the task survives, written to standard error in one piece.
void report(std::string_view prefix, const std::string& reason) {
    std::string line(prefix);
    line += printed(AddonError{std::string(kGenericFailure), reason});
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Walks a root and, when it has a cache file, saves the new database there; a failed save is reported and
// the database kept.
Result<BuiltVolume> walk_and_save(const std::string& root, const std::vector<std::string>& exclude_dirs,
                                  const std::optional<std::string>& cache_file) {
    auto walked = backend::build_root_database(root, exclude_dirs);
    if (!walked) return std::move(walked).take_error();
    if (cache_file) {
        auto saved = cache::save(*walked, *cache_file);
        if (!saved) report("缓存保存失败: ", saved.error());
    }
    return in_memory_volume(root, std::move(*walked));
}

bool exists(const std::string& path) {
    auto status = sys::query_status(path);
    return status.ok() && status->has_value();
}

struct VolumeListTask {
    using Output = std::vector<BuiltVolume>;

    std::vector<std::string> roots;
    std::vector<std::string> exclude_dirs;
    std::optional<std::string> cache_path;

    std::optional<std::string> cache_file(const std::string& root) const {
        if (!cache_path) return std::nullopt;
        return volume_cache_path(*cache_path, root, roots.size() > 1);
    }

    static napi_value to_js(napi_env env, Output&& built) {
        return addon::to_js(env, JsNorvex::from_built(std::move(built)));
    }
};

// Loads each root's cache when it can, else walks the root and saves a fresh cache.
struct BuildIndexTask : VolumeListTask {
    static constexpr const char* kName = "BuildIndexTask";

    Result<Output> compute() {
        Output built;
        for (const std::string& root : roots) {
            auto file = cache_file(root);
            if (file && exists(*file)) {
                auto loaded = cache::load(*file);
                if (loaded) {
                    built.push_back(in_memory_volume(root, std::move(*loaded)));
                    continue;
                }
                report("缓存加载失败，将重新构建: ", loaded.error());
            }
            auto volume = walk_and_save(root, exclude_dirs, file);
            if (!volume) return std::move(volume).take_error();
            built.push_back(std::move(*volume));
        }
        return built;
    }
};

// Always walks; saves the cache when given one, never reads it.
struct RefreshIndexTask : VolumeListTask {
    static constexpr const char* kName = "RefreshIndexTask";

    Result<Output> compute() {
        Output built;
        for (const std::string& root : roots) {
            auto volume = walk_and_save(root, exclude_dirs, cache_file(root));
            if (!volume) return std::move(volume).take_error();
            built.push_back(std::move(*volume));
        }
        return built;
    }
};

enum class CacheArgument { none, required, optional };

// The arguments (root?, [cachePath], excludeDirs?) of the functions that index one root argument.
Read<VolumeListTask> read_root_arguments(napi_env env, napi_callback_info info, CacheArgument cache) {
    const size_t count = cache == CacheArgument::none ? 2 : 3;
    auto args = read_call(env, info, count);
    if (!args) return std::nullopt;
    auto root = read_or<std::string, read_text>(env, args->values[0], "/");
    if (!root) return std::nullopt;
    VolumeListTask task{backend::resolved_or_given_roots(*root), {}, std::nullopt};
    if (cache == CacheArgument::required) {
        auto cache_path = read_text(env, args->values[1]);
        if (!cache_path) return std::nullopt;
        task.cache_path = std::move(*cache_path);
    } else if (cache == CacheArgument::optional) {
        auto cache_path = read_optional<std::string, read_text>(env, args->values[1]);
        if (!cache_path) return std::nullopt;
        task.cache_path = std::move(*cache_path);
    }
    auto exclude_dirs = read_exclude_dirs(env, args->values[count - 1]);
    if (!exclude_dirs) return std::nullopt;
    task.exclude_dirs = std::move(*exclude_dirs);
    return task;
}

template <class Task, CacheArgument cache>
napi_value index_root(napi_env env, napi_callback_info info) {
    auto arguments = read_root_arguments(env, info, cache);
    if (!arguments) return nullptr;
    return queue_task(env, Task{std::move(*arguments)});
}

napi_value build_index_roots(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 2);
    if (!args) return nullptr;
    auto roots = read_text_array(env, args->values[0]);
    if (!roots) return nullptr;
    auto exclude_dirs = read_exclude_dirs(env, args->values[1]);
    if (!exclude_dirs) return nullptr;
    return queue_task(env, BuildIndexTask{{std::move(*roots), std::move(*exclude_dirs), std::nullopt}});
}

const FunctionExport build_index_export("buildIndex", "build_index",
                                        guarded<index_root<BuildIndexTask, CacheArgument::none>>);
const FunctionExport build_index_roots_export("buildIndexRoots", "build_index_roots", guarded<build_index_roots>);
const FunctionExport build_index_cached_export("buildIndexCached", "build_index_cached",
                                               guarded<index_root<BuildIndexTask, CacheArgument::required>>);
const FunctionExport refresh_index_export("refreshIndex", "refresh_index",
                                          guarded<index_root<RefreshIndexTask, CacheArgument::optional>>);

}  // namespace
}  // namespace norvex::addon
