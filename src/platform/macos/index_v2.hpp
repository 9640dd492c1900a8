// The add-on's version-2 index operations: each root's index kept in a generation store, reused when its
// identity and compatibility match and rebuilt otherwise, with a per-root record of what was done.
// macOS has no change journal, so generations carry no checkpoint and every result carries a full-rebuild
// reason. Runs on the caller's thread (a Node-API worker); roots are handled one after another.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "napi/backend.hpp"
#include "store/index.hpp"
#include "store/mmap_index.hpp"

namespace norvex::index_v2 {

using backend::IndexOperationBatch;
using backend::MappedVolume;
using backend::RootStore;

// The volume identity of a root of this build: "root:" and the normalised root.
std::string root_volume_identity(std::string_view root);

// Reuses each root's stored generation unless `force` is set or it does not load, else walks the root and
// commits a new generation. A commit refused for lack of permission falls back to the stored generation
// (with a warning on standard error). Fails with the first failure's text; generations committed before
// it stay on disk.
Result<IndexOperationBatch> build_roots(const std::vector<RootStore>& roots,
                                        const std::vector<std::string>& exclude_dirs, bool force);

// Loads the stored generation of the root from the store at cache_dir and compares its checkpoint with the
// caller's: "loaded-cache" with reason "unsupported-fs" when they match, "cache-incompatible" when not.
// Reads no journal and writes no generation.
Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs);

}  // namespace norvex::index_v2
