// What both add-on backends do around one root's generation store in a versioned build: the result of a
// generation served from the store, committing a rebuilt database and handing out the generation just
// committed (or, when the store cannot be written, the one it already holds), the summary over all roots,
// and the content digest that tells two scans of a tree apart when nothing else does. Plain functions over
// their arguments; safe on any thread, each blocks for its own disk work.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "db/db.hpp"
#include "store/generation.hpp"
#include "store/index.hpp"
#include "store/mmap_index.hpp"

namespace norvex {

inline constexpr std::string_view kPermissionFallbackWarning = "cache 写入权限不足，继续使用旧 generation: ";

// A loaded generation as a root's result: loaded-cache, the generation's id, checkpoint and content time,
// the mapped file's counts, and the given time and reason.
IndexOperationResult loaded_generation_result(const LoadedMappedGeneration& loaded, double elapsed_secs,
                                              std::optional<FullRebuildReason> reason);

// A digest of what a scan found: every entry's kind, name and parent position, in scan order, but neither
// the entry numbers nor any time. Two scans of an unchanged tree give the same digest.
std::string content_digest(const SearchDatabase& db);

// What a rebuild leaves a root with: the generation it serves and whether that is the stored one, kept
// because the store refused the new one for want of permission.
struct ServedGeneration {
    LoadedMappedGeneration generation;
    bool kept_for_permission = false;
};

// The generation of metadata, just committed, mapped: not the store's latest, which another writer may have
// committed since. Only when that writer has already pruned it, or prunes it while it is mapped, is the
// latest taken instead; its own metadata then tells what it is.
Result<LoadedMappedGeneration> load_committed(const GenerationStore& store, const GenerationMetadata& metadata);

// Commits db under metadata and serves it as load_committed does. A commit refused for lack of permission serves the stored generation of
// metadata's compatibility and identity, after a warning on standard error; without one, and for any
// other failure, the commit's error is returned.
Result<ServedGeneration> commit_and_serve(const GenerationStore& store, const MftDatabase& db,
                                          const GenerationMetadata& metadata);

// One root's result and the database that serves it.
struct ServedRoot {
    IndexOperationResult result;
    std::shared_ptr<const MappedDatabase> database;
};

// A rebuilt root as served: fully-rebuilt with the given reason, or, when the stored generation was kept,
// loaded-cache with reason permission.
ServedRoot rebuilt_root(const ServedGeneration& served, ProgressClock::time_point start,
                        std::optional<FullRebuildReason> reason);

// The summary of a versioned build: the strongest mode of any root, the roots' generation ids joined,
// counts summed, the latest content time, the first reason, and the checkpoint of a single root.
IndexOperationResult summarize(const std::vector<std::pair<std::string, IndexOperationResult>>& per_root,
                               ProgressClock::time_point start);

// Whether a generation is the one a caller's checkpoint describes: it stores a checkpoint, equal to the
// caller's in every field. The one test both variants' syncs make before they serve or continue a store.
bool holds_checkpoint(const GenerationMetadata& metadata, const VolumeIndexCheckpoint& checkpoint);

// The root's stored generation of its checkpoint's volume, without reading a journal or writing anything:
// "loaded-cache", with reason "unsupported-fs" when the stored checkpoint is the caller's and
// "cache-incompatible" when it is not.
Result<ServedRoot> compare_with_stored_checkpoint(std::string_view root, const std::string& cache_dir,
                                                  const VolumeIndexCheckpoint& checkpoint,
                                                  const std::vector<std::string>& exclude_dirs,
                                                  const IndexCompatibility& compatibility);

}  // namespace norvex
