/*
 * Serves each root's index from its generation store, or walks the directory tree and commits a
 * new generation when none can be loaded or a rebuild is forced. A root's volume identity and the
 * excluded directories form the cache identity, which must be settled before the store is asked.
 * Building handles the roots in order and stops at the first error, while syncing only compares
 * one stored generation with the caller's checkpoint. Both check the excluded directories before
 * touching a store.
 */
#include "platform/macos/index_v2.hpp"

#include <cstdint>
#include <optional>

#include "platform/macos/walker.hpp"
#include "store/generation.hpp"
#include "sys/process.hpp"
#include "volume/index_operation.hpp"

namespace norvex::index_v2 {
namespace {

// This fixed text is one of the parts of every generation id built here, so changing it changes
// the ids.
constexpr std::string_view kNoJournal = "no-journal";

Result<ServedRoot> build_root(const RootStore& root, const std::vector<std::string>& exclude_dirs, bool force) {
    const GenerationStore store(root.store_base, root.root);
    const ProgressClock::time_point start = ProgressClock::now();
    const IndexCompatibility compatibility = compatibility_for(backend::kPlatformName);
    const std::string volume_identity = root_volume_identity(root.root);
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make(root.root, volume_identity, exclude_dirs);

    if (!force) {
        // A failed load is not reported: its error is dropped and the root is walked instead.
        auto loaded = store.load_latest_mapped(compatibility, identity);
        if (loaded) {
            return ServedRoot{loaded_generation_result(*loaded, seconds_since(start), FullRebuildReason::UnsupportedFs),
                              loaded->database};
        }
    }

    auto walked = walk_and_build_db(root.root, exclude_dirs);
    if (!walked) return std::move(walked).take_error();
    // The time is taken after the walk and cut to whole seconds, so 1,999,999,999 ns counts as 1.
    const uint64_t content_secs = sys::unix_time_ns() / 1'000'000'000;
    const std::string content_secs_text = std::to_string(content_secs);
    const std::string total_text = std::to_string(walked->total_count());
    // The content digest keeps a tree changed within the same second from reusing the old generation's id.
    const std::string digest = content_digest(*walked);
    GenerationMetadata metadata;
    metadata.generation_id = generation_id_of({volume_identity, kNoJournal, content_secs_text, total_text, digest});
    metadata.compatibility = compatibility;
    metadata.identity = identity;
    metadata.content_generated_at_unix_secs = content_secs;

    auto served = commit_and_serve(store, *walked, metadata);
    if (!served) return std::move(served).take_error();
    return rebuilt_root(*served, start, FullRebuildReason::UnsupportedFs);
}

}  // namespace

std::string root_volume_identity(std::string_view root) { return "root:" + normalize_root(root); }

Result<IndexOperationBatch> build_roots(const std::vector<RootStore>& roots,
                                        const std::vector<std::string>& exclude_dirs, bool force) {
    const ProgressClock::time_point start = ProgressClock::now();
    if (auto checked = check_exclude_dirs(exclude_dirs); !checked) return std::move(checked).take_error();
    IndexOperationBatch batch;
    for (const RootStore& root : roots) {
        auto outcome = build_root(root, exclude_dirs, force);
        if (!outcome) return std::move(outcome).take_error();
        // The database and the result are moved out of the outcome into two lists that grow
        // together, so the same position in both belongs to the same root.
        batch.volumes.push_back({root.root, std::move(outcome->database)});
        batch.per_root.emplace_back(root.root, std::move(outcome->result));
    }
    // The summary is computed from per_root, so it must follow the loop. Its start time was taken
    // before the argument check and covers the whole batch.
    batch.summary = summarize(batch.per_root, start);
    return batch;
}

Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs) {
    if (auto checked = check_exclude_dirs(exclude_dirs); !checked) return std::move(checked).take_error();
    auto served = compare_with_stored_checkpoint(root, cache_dir, checkpoint, exclude_dirs,
                                                 compatibility_for(backend::kPlatformName));
    if (!served) return std::move(served).take_error();
    return backend::single_root_batch(root, std::move(served->result), std::move(served->database));
}

}  // namespace norvex::index_v2
