/*
 * Continues a stored volume index from a checkpoint and wraps the outcome as a batch of one root.
 * Both outcomes return a loaded database; they differ in the mode, the reason and where the
 * elapsed time comes from.
 */
#include "platform/windows/index_sync.hpp"

#include <cstdio>

#include "base/progress.hpp"
#include "live/journal_sync.hpp"
#include "platform/windows/versioned_build.hpp"
#include "volume/index_operation.hpp"

namespace norvex::windows_addon {
namespace {

// Written by length, so a percent sign in the line is not taken as a format.
void print_unsafe_apply(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

IndexOperationResult synced_result(const JournalSyncOutcome::Synced& synced) {
    // No rebuild reason is passed, and the mode is then replaced to mark the result as a sync.
    IndexOperationResult result = loaded_generation_result(synced.loaded, synced.elapsed_secs, std::nullopt);
    result.mode = IndexOperationMode::IncrementallySynced;
    return result;
}

}  // namespace

Result<backend::IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                               const VolumeIndexCheckpoint& checkpoint,
                                               const std::vector<std::string>& exclude_dirs) {
    const ProgressClock::time_point start = ProgressClock::now();
    const GenerationStore store(cache_dir, root);
    // The request keeps a pointer to store, which must therefore outlive the sync_journal call.
    const JournalSyncRequest request{root, &store, compatibility_for(kWindowsPlatform),
                                     VolumeCacheIdentity::make(root, checkpoint.volume_identity, exclude_dirs),
                                     checkpoint};
    auto outcome = sync_journal(request, print_unsafe_apply);
    if (!outcome) return std::move(outcome).take_error();
    if (const auto* kept = std::get_if<JournalSyncOutcome::Kept>(&outcome->value)) {
        // The time is measured here from start, whereas a completed sync brings its own.
        return backend::single_root_batch(root, loaded_generation_result(kept->base, seconds_since(start), kept->reason),
                                          kept->base.database);
    }
    const auto& synced = std::get<JournalSyncOutcome::Synced>(outcome->value);
    return backend::single_root_batch(root, synced_result(synced), synced.loaded.database);
}

}  // namespace norvex::windows_addon
