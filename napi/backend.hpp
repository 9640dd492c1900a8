// What the add-on needs of the platform it is built for: the platform it names, which roots a root
// argument stands for, the default exclusions, building one root's database, the version-2 index
// operations over generation stores, and starting the daemon. One implementation per variant, outside
// napi/: src/platform/macos/addon_backend.cpp and src/platform/windows/addon_backend.cpp. Every function is
// safe from any thread and blocks.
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

// The platform of this variant's compatibility records and of the statuses it builds: "macos" or "win32",
// whatever system the variant is built on.
extern const std::string_view kPlatformName;

// The roots one root argument stands for. createSync throws the error; the other index functions go on
// with the root as given.
Result<std::vector<std::string>> resolve_index_roots(std::string_view root);

// The roots of resolve_index_roots, or the root as given when it fails.
inline std::vector<std::string> resolved_or_given_roots(std::string_view root) {
    auto resolved = resolve_index_roots(root);
    if (!resolved) return {std::string(root)};
    return std::move(*resolved);
}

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

// The batch of one root served by database.
inline IndexOperationBatch single_root_batch(const std::string& root, IndexOperationResult result,
                                             std::shared_ptr<const MappedDatabase> database) {
    IndexOperationBatch batch;
    batch.volumes.push_back({root, std::move(database)});
    batch.per_root.emplace_back(root, result);
    batch.summary = std::move(result);
    return batch;
}

// Brings the root's stored generation up to date from the caller's checkpoint where the platform can, and
// says what was done.
Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs);

// Starts the daemon program for root unless a daemon answers or a launch is pending; plainly, or through
// the system's elevation prompt.
Result<void> start_daemon(const std::string& root);
Result<void> start_daemon_elevated(const std::string& root);

}  // namespace norvex::backend
