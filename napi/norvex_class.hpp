// The `Norvex` class: in-memory or mapped indexes held in the host's process, searched and counted
// synchronously on the JavaScript thread. Instances come only from `createSync` and from the index tasks;
// JavaScript's `new` is refused.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "db/search.hpp"

namespace norvex::addon {

inline constexpr uint32_t kDefaultSearchLimit = 50;

// A root as a builder handed it over: the root text it was given and its database.
struct BuiltVolume {
    std::string root;
    DatabaseHandle database;
};

// A searchable volume: its database, its drive and the style its paths are written in.
using IndexedVolume = SearchVolume;

struct SearchOutput {
    std::vector<SearchResult> results;
    uint32_t total_found = 0;  // matches before the limit, cut to 32 bits
    double elapsed_ms = 0.0;
};

// The native object of a `Norvex` instance. Immutable once made; the databases are shared read-only, so an
// instance may be searched while a task builds another one.
class JsNorvex {
public:
    static JsNorvex from_built(std::vector<BuiltVolume> built);

    Result<SearchOutput> search(std::string_view query, uint32_t limit) const;

    // Sums over the volumes; the counts wrap at 2^32.
    uint32_t file_count() const;
    uint32_t dir_count() const;
    uint32_t total_count() const;
    double elapsed_secs() const;
    // What the instance keeps alive outside the JavaScript heap: its databases' arrays and mappings.
    uint64_t memory_bytes() const;

private:
    std::vector<IndexedVolume> volumes_;
};

// A root whose database was walked or loaded into memory.
BuiltVolume in_memory_volume(const std::string& root, MftDatabase database);

// A new `Norvex` instance that owns the native object; nullptr after throwing.
napi_value to_js(napi_env env, JsNorvex norvex);

napi_value to_js(napi_env env, const SearchOutput& output);

}  // namespace norvex::addon
