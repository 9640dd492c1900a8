// What the add-on needs of the platform it is built for: which roots a root argument stands for, the
// default exclusions, building one root's database, and the version-2 index operations over generation
// stores. One implementation per variant, outside napi/: the macOS one is
// src/platform/macos/addon_backend.cpp. Every function is safe from any thread and blocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "db/search.hpp"
#include "store/index.hpp"
#include "store/mmap_index.hpp"

namespace norvex::backend {

// How the paths of every volume this variant's builders produce are written.
extern const PathStyle kVolumePathStyle;

// The roots one root argument stands for.
std::vector<std::string> resolve_index_roots(std::string_view root);

// The directory names no index function descends into unless its caller gives its own list.
std::vector<std::string> default_exclude_dirs();

// Indexes one root into a database, printing the build's progress lines on standard output.
Result<MftDatabase> build_root_database(const std::string& root, const std::vector<std::string>& exclude_dirs);

// A root and the base path of its generation store (the store's directory is named after the base).
struct RootStore {
    std::string root;
    std::string store_base;
};

struct MappedVolume {
    std::string root;
    std::shared_ptr<const MappedDatabase> database;
};

// One volume per root in root order, the summary over all roots, and each root's own result.
struct IndexOperationBatch {
    std::vector<MappedVolume> volumes;
    IndexOperationResult summary;
    std::vector<std::pair<std::string, IndexOperationResult>> per_root;
};

// Reuses each root's stored generation unless `force` is set or it does not load, else indexes the root
// and commits a new generation. Fails with the first failure's text; generations committed before it stay.
Result<IndexOperationBatch> build_roots(const std::vector<RootStore>& roots,
                                        const std::vector<std::string>& exclude_dirs, bool force);

// Brings the root's stored generation up to date from the caller's checkpoint where the platform can, and
// says what was done.
Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs);

}  // namespace norvex::backend
