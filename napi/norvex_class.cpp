/*
 * Implements the JavaScript class that searches and counts file indexes inside the host process,
 * and turns search output into JavaScript values. An instance is a JavaScript object wrapping a
 * heap-allocated JsNorvex. Volumes are gathered first, then new_instance constructs the object,
 * tags it, wraps the native part and reports its memory, in that order. Each instance method
 * recovers the native object through unwrap before it reads the volumes. Failures are thrown into
 * the environment and signalled by nullptr, so a callback returns as soon as it sees one.
 */
#include "norvex_class.hpp"

#include <type_traits>

#include "addon_data.hpp"
#include "args.hpp"
#include "backend.hpp"
#include "error.hpp"
#include "registry.hpp"
#include "roots.hpp"
#include "values.hpp"

namespace norvex::addon {

namespace {

// Serves both as the exported name and as the key under which the class's constructor is kept per
// environment, so registration and new_instance have to agree on it.
constexpr const char* kClassName = "Norvex";
constexpr const char* kNativeTypeName = "norvex::addon::JsNorvex";

// Marks the objects that wrap a JsNorvex, so that a `this` wrapped by another add-on is refused rather than
// read as one.
constexpr napi_type_tag kJsNorvexTag = {0x6e6f72766578a11dULL, 0x4a534e6f72766578ULL};

// The error texts for one way of making an instance. new_instance hands `construction` to
// construct_natively and uses `wrap_failed` for both the tagging and the wrapping step.
struct InstanceTexts {
    ConstructionTexts construction;
    std::string wrap_failed;
};

const InstanceTexts& create_sync_texts() {
    static const InstanceTexts texts{{"Failed to get reference value for `this` in async class factory",
                                      "Failed to get reference value for `this` in async class factory",
                                      "Failed to create instance of class `createSync`"},
                                     "Failed to initialize class `createSync`"};
    return texts;
}

// Joined once, on the first call, and kept for the life of the process, so new_instance can hold
// the result by reference.
const InstanceTexts& conversion_texts() {
    static const InstanceTexts texts{
        {std::string("Failed to get constructor of class `") + kClassName + "` in `ToNapiValue`",
         std::string("Failed to get constructor reference of class `") + kNativeTypeName + "`",
         std::string("Failed to construct class `") + kNativeTypeName + "`"},
        std::string("Failed to wrap native object of class `") + kNativeTypeName + "`"};
    return texts;
}

// The engine sees only the small wrapper object of an instance; told what it keeps alive besides, it
// collects instances as their real weight demands, so that replaced indexes do not pile up unmapped. The
// amount reported at wrapping travels as the finalizer's hint, so that exactly that much is taken back
// whatever the databases built for themselves since.
void report_memory(napi_env env, int64_t bytes) {
    // Node-API insists on somewhere to write the new total, though nothing here reads it.
    int64_t adjusted = 0;
    napi_adjust_external_memory(env, bytes, &adjusted);
}

// Carries the count in the pointer's own bits; the result is never dereferenced. On a 64-bit build
// 4096 travels as address 0x1000 and the finalizer reports -4096.
void* as_hint(uint64_t bytes) { return reinterpret_cast<void*>(static_cast<uintptr_t>(bytes)); }

// Runs once the engine has collected the wrapper. Deleting the native object gives up this
// instance's hold on its databases; one that is shared elsewhere lives on.
void finalize_js_norvex(napi_env env, void* data, void* hint) {
    report_memory(env, -static_cast<int64_t>(reinterpret_cast<uintptr_t>(hint)));
    delete static_cast<JsNorvex*>(data);
}

// Takes the native object by value, so whatever step fails, it is destroyed here and the caller
// has nothing to clean up. On success the JavaScript object owns it.
napi_value new_instance(napi_env env, JsNorvex norvex, const InstanceTexts& texts) {
    napi_value instance = construct_natively(env, kClassName, texts.construction);
    if (instance == nullptr) return nullptr;
    if (!succeeded(env, napi_type_tag_object(env, instance, &kJsNorvexTag), texts.wrap_failed)) return nullptr;
    auto native = std::make_unique<JsNorvex>(std::move(norvex));
    // Measured once, and only after the move, because `norvex` has been emptied by then. The same
    // number goes into the hint and into the report below.
    const uint64_t bytes = native->memory_bytes();
    if (!succeeded(env, napi_wrap(env, instance, native.get(), finalize_js_norvex, as_hint(bytes), nullptr),
                   texts.wrap_failed)) {
        return nullptr;
    }
    // From here the finalizer owns the object; if the unique_ptr kept it too, it would be deleted
    // twice.
    native.release();
    // Reported only after the wrap succeeded, since without a finalizer nothing would ever take
    // the amount back.
    report_memory(env, static_cast<int64_t>(bytes));
    return instance;
}

// Returns a borrowed pointer that is valid while the JavaScript object is alive, or nullptr with
// an exception pending. The tag is checked before the cast because napi_unwrap yields an untyped
// pointer and would hand over another add-on's data just as readily.
const JsNorvex* unwrap(napi_env env, napi_value object) {
    constexpr const char* kReason = "Failed to unwrap exclusive reference of `JsNorvex` type from napi value";
    bool tagged = false;
    if (!succeeded(env, napi_check_object_type_tag(env, object, &kJsNorvexTag, &tagged), kReason)) return nullptr;
    if (!tagged) {
        // A missing tag is a successful check with a negative answer, so no error exists yet and
        // one has to be thrown here.
        throw_error(env, AddonError{std::string(kInvalidArg), kReason});
        return nullptr;
    }
    void* native = nullptr;
    if (!succeeded(env, napi_unwrap(env, object, &native), kReason)) return nullptr;
    return static_cast<const JsNorvex*>(native);
}

// Runs for a script's `new` as well as for construction from native code; the flag in the
// environment's data tells them apart. The object it returns is still bare: new_instance adds the
// tag and the native part afterwards.
napi_value norvex_constructor(napi_env env, napi_callback_info info) {
    AddonData* addon = addon_data(env);
    if (addon == nullptr) return nullptr;
    if (!addon->native_construction) {
        throw_failure(env, kNoConstructor);
        return nullptr;
    }
    napi_value this_arg = nullptr;
    if (!succeeded(env, napi_get_cb_info(env, info, nullptr, nullptr, &this_arg, nullptr),
                   "Failed to read the call's arguments")) {
        return nullptr;
    }
    return this_arg;
}

// Resolves and walks the roots on the calling JavaScript thread, so the event loop stands still
// until the last one is done. One root may resolve to several, and each becomes a volume of the
// same instance.
napi_value create_sync(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 1);
    if (!args) return nullptr;
    auto root = read_or<std::string, read_text>(env, args->values[0], "/");
    if (!root) return nullptr;
    auto roots = backend::resolve_index_roots(*root);
    if (!roots) {
        throw_failure(env, roots.error());
        return nullptr;
    }
    std::vector<BuiltVolume> built;
    for (const std::string& each : *roots) {
        // One failing root fails the whole call; databases already built for earlier roots are
        // freed with `built`.
        auto walked = backend::build_root_database(each, backend::default_exclude_dirs());
        if (!walked) {
            throw_failure(env, walked.error());
            return nullptr;
        }
        built.push_back(in_memory_volume(each, std::move(*walked)));
    }
    return new_instance(env, JsNorvex::from_built(std::move(built)), create_sync_texts());
}

// The order of the checks decides which error a caller sees: a wrong `this` is reported before a
// bad query, and a bad query before a bad limit.
napi_value search(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 2);
    if (!args) return nullptr;
    const JsNorvex* norvex = unwrap(env, args->this_arg);
    if (norvex == nullptr) return nullptr;
    auto query = read_text(env, args->values[0]);
    if (!query) return nullptr;
    auto limit = read_or<uint32_t, read_u32>(env, args->values[1], kDefaultSearchLimit);
    if (!limit) return nullptr;
    auto output = norvex->search(*query, *limit);
    if (!output) {
        throw_failure(env, output.error());
        return nullptr;
    }
    return to_js(env, *output);
}

// The counters: a method without arguments that reads one number of the instance.
template <auto Counter>
napi_value counter(napi_env env, napi_callback_info info) {
    auto args = read_call(env, info, 0);
    if (!args) return nullptr;
    const JsNorvex* norvex = unwrap(env, args->this_arg);
    if (norvex == nullptr) return nullptr;
    auto value = (norvex->*Counter)();
    // Chosen at compile time from the member's return type: elapsed_secs yields a double and keeps
    // its fraction, while the three counts are 32-bit integers.
    if constexpr (std::is_same_v<decltype(value), double>) {
        return js_f64(env, value);
    } else {
        return js_u32(env, value);
    }
}

// Scripts can replace or delete these methods, and they show up in enumeration, unlike methods
// written in a JavaScript class body.
constexpr napi_property_attributes kMethod =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
// The static bit is what create_class looks at to put a member on the class instead of its
// prototype.
constexpr napi_property_attributes kStaticMethod = static_cast<napi_property_attributes>(kMethod | napi_static);

napi_property_descriptor method(const char* name, napi_callback callback, napi_property_attributes attributes) {
    return {name, nullptr, callback, nullptr, nullptr, nullptr, attributes, nullptr};
}

const ClassExport norvex_class(kClassName, guarded<norvex_constructor>,
                               {
                                   method("createSync", guarded<create_sync>, kStaticMethod),
                                   method("search", guarded<search>, kMethod),
                                   method("fileCount", guarded<counter<&JsNorvex::file_count>>, kMethod),
                                   method("dirCount", guarded<counter<&JsNorvex::dir_count>>, kMethod),
                                   method("totalCount", guarded<counter<&JsNorvex::total_count>>, kMethod),
                                   method("elapsedSecs", guarded<counter<&JsNorvex::elapsed_secs>>, kMethod),
                               });

// Cutting each count to 32 bits before adding gives the same result as cutting the full sum, as
// unsigned addition wraps. Counts of 4294967295 and 2 add up to 1.
uint32_t wrapped_sum(const std::vector<IndexedVolume>& volumes, uint64_t (SearchDatabase::*count)() const) {
    uint32_t sum = 0;
    for (const IndexedVolume& volume : volumes) sum += static_cast<uint32_t>((*volume.db.*count)());
    return sum;
}

}  // namespace

// Keeps the order of the roots but not their text: only the drive derived from it is stored, so
// "c:\data" leaves 'C' and "/home" leaves '/'.
JsNorvex JsNorvex::from_built(std::vector<BuiltVolume> built) {
    JsNorvex norvex;
    norvex.volumes_.reserve(built.size());
    for (BuiltVolume& volume : built) {
        norvex.volumes_.push_back(IndexedVolume{std::move(volume.database), drive_of_root(volume.root), backend::kVolumePathStyle});
    }
    return norvex;
}

// The core reports seconds and JavaScript gets milliseconds, so 0.25 becomes 250. The match count
// is cut rather than capped: 4294967301 would read as 5.
Result<SearchOutput> JsNorvex::search(std::string_view query, uint32_t limit) const {
    auto outcome = search_files_multi(query, volumes_, limit);
    if (!outcome) return std::move(outcome).take_error();
    return SearchOutput{std::move(outcome->results), static_cast<uint32_t>(outcome->found),
                        outcome->elapsed_secs * 1000.0};
}

uint32_t JsNorvex::file_count() const { return wrapped_sum(volumes_, &SearchDatabase::file_count); }
uint32_t JsNorvex::dir_count() const { return wrapped_sum(volumes_, &SearchDatabase::dir_count); }
uint32_t JsNorvex::total_count() const { return wrapped_sum(volumes_, &SearchDatabase::total_count); }

double JsNorvex::elapsed_secs() const {
    double sum = 0.0;
    for (const IndexedVolume& volume : volumes_) sum += volume.db->elapsed_secs();
    return sum;
}

// new_instance asks for this once per instance; later growth of a database does not change what
// was reported.
uint64_t JsNorvex::memory_bytes() const {
    uint64_t sum = 0;
    for (const IndexedVolume& volume : volumes_) sum += volume.db->memory_bytes();
    return sum;
}

// Moves the database into shared, read-only ownership, so it cannot be altered through the handle
// and is freed with its last holder.
BuiltVolume in_memory_volume(const std::string& root, MftDatabase database) {
    return BuiltVolume{root, std::make_shared<const MftDatabase>(std::move(database))};
}

napi_value to_js(napi_env env, JsNorvex norvex) { return new_instance(env, std::move(norvex), conversion_texts()); }

napi_value to_js(napi_env env, const SearchOutput& output) {
    napi_value results = nullptr;
    if (!succeeded(env, napi_create_array_with_length(env, output.results.size(), &results),
                   "Failed to create napi Array")) {
        return nullptr;
    }
    for (size_t i = 0; i < output.results.size(); ++i) {
        const SearchResult& result = output.results[i];
        napi_value item = js_object(env, {{"path", js_string(env, result.path)},
                                          {"isDir", js_bool(env, result.is_dir)},
                                          {"isApp", js_bool(env, result.is_app)}});
        if (item == nullptr) return nullptr;
        if (!succeeded(env, napi_set_element(env, results, static_cast<uint32_t>(i), item),
                       "Failed to set element with index `" + std::to_string(i) + "`")) {
            return nullptr;
        }
    }
    // totalFound counts matches before the limit, so it can exceed the array's length: 120 matches
    // under a limit of 50 give 50 results and a totalFound of 120.
    return js_object(env, {{"results", results},
                           {"totalFound", js_u32(env, output.total_found)},
                           {"elapsedMs", js_f64(env, output.elapsed_ms)}});
}

}  // namespace norvex::addon
