// The version-2 index functions: buildIndexRootsV2, buildIndexCachedV2, refreshIndexV2 and syncIndex, each
// resolving to an IndexOperationOutput (a Norvex instance over mapped generations and what was done for
// each root).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "async_task.hpp"
#include "backend.hpp"
#include "error.hpp"
#include "norvex_class.hpp"
#include "registry.hpp"
#include "roots.hpp"
#include "store/index.hpp"
#include "values.hpp"

namespace norvex::addon {
namespace {

// Appears in messages only, as the type part of " on <type>.<key>".
constexpr const char* kCheckpointType = "VolumeIndexCheckpoint";

// Gives one store per root, in the order of the roots. The last argument of volume_cache_path is
// the same for the whole call: false for a single root, true for two or more.
std::vector<backend::RootStore> root_stores(const std::vector<std::string>& roots, const std::string& cache_dir) {
    std::vector<backend::RootStore> stores;
    stores.reserve(roots.size());
    for (const std::string& root : roots) stores.push_back({root, volume_cache_path(cache_dir, root, roots.size() > 1)});
    return stores;
}

// The keys are the ones read_checkpoint reads, so a checkpoint from one result can be handed back
// to syncIndex unchanged. Rename a key in both places or not at all.
napi_value js_checkpoint(napi_env env, const VolumeIndexCheckpoint& checkpoint) {
    return js_object(env, {{"volumeIdentity", js_string(env, checkpoint.volume_identity)},
                           {"journalId", js_string(env, checkpoint.journal_id)},
                           {"nextUsn", js_string(env, checkpoint.next_usn)},
                           {"generationId", js_string(env, checkpoint.generation_id)},
                           {"indexFormatVersion", js_u32(env, checkpoint.index_format_version)}});
}

// The keys "mode" to "requiresFullRebuild" of one result, after the properties already on the object.
bool set_result_properties(napi_env env, napi_value object, const IndexOperationResult& result) {
    // The chain runs left to right and stops at the first false, so no later property is attempted
    // once one has failed. The generation time goes out as decimal text, not as a number.
    const bool set =
        set_property(env, object, "mode", js_string(env, to_text(result.mode))) &&
        set_property(env, object, "generationId", js_string(env, result.generation_id)) &&
        set_property(env, object, "totalCount", js_u32(env, static_cast<uint32_t>(result.total_count))) &&
        set_property(env, object, "fileCount", js_u32(env, static_cast<uint32_t>(result.file_count))) &&
        set_property(env, object, "dirCount", js_u32(env, static_cast<uint32_t>(result.dir_count))) &&
        set_property(env, object, "elapsedSecs", js_f64(env, result.elapsed_secs)) &&
        set_property(env, object, "contentGeneratedAtUnixSecs",
                     js_string(env, std::to_string(result.content_generated_at_unix_secs)));
    if (!set) return false;
    // Without a checkpoint the key is left off the object; it is not set to null.
    if (result.checkpoint && !set_property(env, object, "checkpoint", js_checkpoint(env, *result.checkpoint))) {
        return false;
    }
    // True when no rebuild is needed, again with the key left off. The short circuit also guards
    // the dereference of the optional, which is reached only when it holds a reason.
    return !result.requires_full_rebuild ||
           set_property(env, object, "requiresFullRebuild",
                        js_object(env, {{"reason", js_string(env, to_text(*result.requires_full_rebuild))}}));
}

// Makes one object per root in the order of batch.per_root, each with `root` first and then the
// same keys that the summary carries.
napi_value js_volume_operations(napi_env env, const backend::IndexOperationBatch& batch) {
    napi_value array = nullptr;
    if (!succeeded(env, napi_create_array_with_length(env, batch.per_root.size(), &array),
                   "Failed to create napi Array")) {
        return nullptr;
    }
    for (size_t i = 0; i < batch.per_root.size(); ++i) {
        const auto& [root, result] = batch.per_root[i];
        napi_value operation = js_object(env, {{"root", js_string(env, root)}});
        // The half-filled array is simply dropped on failure; it belongs to the JavaScript engine
        // and needs no release here.
        if (operation == nullptr || !set_result_properties(env, operation, result)) return nullptr;
        if (!succeeded(env, napi_set_element(env, array, static_cast<uint32_t>(i), operation),
                       "Failed to set element with index `" + std::to_string(i) + "`")) {
            return nullptr;
        }
    }
    return array;
}

// The shared half of the version-2 tasks: the output type and its conversion. A derived task adds
// kName and compute. Nothing is virtual, because QueuedTask is instantiated with the derived type
// and finds these members at compile time.
struct IndexOperationTask {
    using Output = backend::IndexOperationBatch;

    static napi_value to_js(napi_env env, Output&& batch) {
        std::vector<BuiltVolume> built;
        built.reserve(batch.volumes.size());
        // Moves each database out of the batch and leaves the summary and the per-root results
        // alone, since both are still read below.
        for (backend::MappedVolume& volume : batch.volumes) built.push_back({volume.root, std::move(volume.database)});
        napi_value output = js_object(env, {{"index", addon::to_js(env, JsNorvex::from_built(std::move(built)))}});
        // The summary's keys go straight onto the output, beside `index`, while each root's own
        // result sits in the `volumes` array. A caller with one root can thus read `mode` from
        // either place.
        if (output == nullptr || !set_result_properties(env, output, batch.summary) ||
            !set_property(env, output, "volumes", js_volume_operations(env, batch))) {
            return nullptr;
        }
        return output;
    }
};

// Serves building and refreshing alike. `force` alone tells them apart: when false a stored
// generation that loads is reused, when true each root is indexed again.
struct BuildIndexV2Task : IndexOperationTask {
    static constexpr const char* kName = "BuildIndexV2Task";

    std::vector<std::string> roots;
    std::string cache_dir;
    std::vector<std::string> exclude_dirs;
    bool force = false;

    // The store paths are worked out here, on the worker thread, from the task's own copies of the
    // roots and the directory.
    Result<Output> compute() { return backend::build_roots(root_stores(roots, cache_dir), exclude_dirs, force); }
};

// Works on exactly one root and passes the cache directory itself to the backend, where
// BuildIndexV2Task passes store paths it has already derived.
struct SyncIndexTask : IndexOperationTask {
    static constexpr const char* kName = "SyncIndexTask";

    std::string root;
    std::string cache_dir;
    VolumeIndexCheckpoint checkpoint;
    std::vector<std::string> exclude_dirs;

    Result<Output> compute() { return backend::sync_root(root, cache_dir, checkpoint, exclude_dirs); }
};

// Reads one property of an object argument as its kind. A missing one is "Missing field `key`"; one of the
// wrong type fails as its kind does, with " on <type>.<key>" added to the message.
template <class T, Read<T> (*ReadKind)(napi_env, napi_value)>
Read<T> read_field(napi_env env, napi_value object, const char* type, const char* key) {
    napi_value value = nullptr;
    // Reading a property can run a JavaScript getter, so this call can fail on an object too and
    // not just on null or undefined.
    if (napi_status status = napi_get_named_property(env, object, key, &value); status != napi_ok) {
        // Reading from null or undefined leaves the engine's own TypeError pending; ours names the field.
        napi_value engine_error = nullptr;
        // The exception has to be cleared first: throw_error keeps an exception that is already
        // pending, so without this step our message would be lost.
        napi_get_and_clear_last_exception(env, &engine_error);
        throw_error(env, AddonError{std::string(status_name(status)),
                                    std::string("Failed to get property with field `") + key + "`"});
        return std::nullopt;
    }
    napi_valuetype kind = napi_undefined;
    if (!succeeded(env, napi_typeof(env, value, &kind), "Failed to get the type of a JavaScript value")) {
        return std::nullopt;
    }
    // A key that is absent and a key set to undefined both count as missing. A null is not caught
    // here and goes on to ReadKind.
    if (kind == napi_undefined) {
        throw_error(env, AddonError{std::string(kInvalidArg), std::string("Missing field `") + key + "`"});
        return std::nullopt;
    }
    // On failure ReadKind leaves its exception pending, and the steps below take that exception
    // out to reword it.
    auto read = ReadKind(env, value);
    if (read) return read;
    napi_value error = nullptr;
    napi_value message = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) != napi_ok || error == nullptr ||
        napi_get_named_property(env, error, "message", &message) != napi_ok) {
        return std::nullopt;
    }
    auto text = read_text(env, message);
    // With the message "M" for the key `journalId`, the new text is "M on
    // VolumeIndexCheckpoint.journalId".
    napi_value extended = text ? js_string(env, *text + " on " + type + "." + key) : nullptr;
    // Only the message is replaced. The Error object stays the same one, so its `code` still names
    // the status that ReadKind reported.
    if (extended != nullptr) napi_set_named_property(env, error, "message", extended);
    // Taking the exception out above cleared it from the environment, so it must be thrown again
    // for the empty optional to mean a pending exception.
    napi_throw(env, error);
    return std::nullopt;
}

// Reads the fields in a fixed order and stops at the first bad one, so an object with several
// faults reports just the earliest. Extra properties are ignored.
Read<VolumeIndexCheckpoint> read_checkpoint(napi_env env, napi_value object) {
    VolumeIndexCheckpoint checkpoint;
    // Each pair joins a key to a pointer into the local checkpoint, so copying the pair in the
    // loop still writes to the real field.
    for (auto [key, field] : {std::pair{"volumeIdentity", &checkpoint.volume_identity},
                              std::pair{"journalId", &checkpoint.journal_id}, std::pair{"nextUsn", &checkpoint.next_usn},
                              std::pair{"generationId", &checkpoint.generation_id}}) {
        auto text = read_field<std::string, read_text>(env, object, kCheckpointType, key);
        if (!text) return std::nullopt;
        *field = std::move(*text);
    }
    // Read apart from the loop because the pairs there must share one type, with a std::string
    // target, and this field is a number.
    auto version = read_field<uint32_t, read_u32>(env, object, kCheckpointType, "indexFormatVersion");
    if (!version) return std::nullopt;
    checkpoint.index_format_version = *version;
    return checkpoint;
}

// buildIndexCachedV2 and refreshIndexV2 take one root (default "/") and index what it stands for.
Read<std::vector<std::string>> read_resolved_root(napi_env env, napi_value value) {
    auto root = read_or<std::string, read_text>(env, value, "/");
    if (!root) return std::nullopt;
    // Resolving runs on the JavaScript thread, before the task is queued. A root that cannot be
    // resolved does not fail the call: it is indexed as given, so "/" would become the one-element
    // list {"/"}.
    return backend::resolved_or_given_roots(*root);
}

// (roots, cacheDir, excludeDirs?), the roots read from the first argument by ReadRoots.
template <Read<std::vector<std::string>> (*ReadRoots)(napi_env, napi_value), bool force>
napi_value index_roots_v2(napi_env env, napi_callback_info info) {
    // Arguments are read from left to right, and the first unreadable one ends the call with its
    // exception. Nothing has been queued by then, so no promise is left unsettled.
    auto args = read_call(env, info, 3);
    if (!args) return nullptr;
    auto roots = ReadRoots(env, args->values[0]);
    if (!roots) return nullptr;
    auto cache_dir = read_text(env, args->values[1]);
    if (!cache_dir) return nullptr;
    auto exclude_dirs = read_exclude_dirs(env, args->values[2]);
    if (!exclude_dirs) return nullptr;
    // The leading {} initialises the empty base IndexOperationTask. The rest follows the
    // declaration order of the members, and since `roots` and `exclude_dirs` have the same type,
    // swapping them would still compile.
    return queue_task(env, BuildIndexV2Task{{}, std::move(*roots), std::move(*cache_dir), std::move(*exclude_dirs), force});
}

napi_value sync_index(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 4);
    if (!args) return nullptr;
    // The root goes to the backend as given, without the resolving step of read_resolved_root.
    auto root = read_or<std::string, read_text>(env, args->values[0], "/");
    if (!root) return nullptr;
    auto cache_dir = read_text(env, args->values[1]);
    if (!cache_dir) return nullptr;
    // The checkpoint is required and is copied into native fields here, because compute runs on a
    // worker thread and may not touch the JavaScript object.
    auto checkpoint = read_checkpoint(env, args->values[2]);
    if (!checkpoint) return nullptr;
    auto exclude_dirs = read_exclude_dirs(env, args->values[3]);
    if (!exclude_dirs) return nullptr;
    // As above, {} stands for the base. Root and cache directory are both strings, so their order
    // has to match the struct.
    return queue_task(env, SyncIndexTask{{}, std::move(*root), std::move(*cache_dir), std::move(*checkpoint),
                                         std::move(*exclude_dirs)});
}

// Takes an array of roots and uses them as written; only the two single-root functions below
// resolve theirs.
const FunctionExport build_index_roots_v2_export("buildIndexRootsV2", "build_index_roots_v2",
                                                 guarded<index_roots_v2<read_text_array, false>>);
const FunctionExport build_index_cached_v2_export("buildIndexCachedV2", "build_index_cached_v2",
                                                  guarded<index_roots_v2<read_resolved_root, false>>);
// The same instantiation as buildIndexCachedV2 except for `force`, so a change to argument
// handling reaches both.
const FunctionExport refresh_index_v2_export("refreshIndexV2", "refresh_index_v2",
                                             guarded<index_roots_v2<read_resolved_root, true>>);
const FunctionExport sync_index_export("syncIndex", "sync_index", guarded<sync_index>);

}  // namespace
}  // namespace norvex::addon
