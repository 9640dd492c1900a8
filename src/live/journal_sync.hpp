// The incremental sync of one whole-volume store from a checkpoint its caller holds: check that the
// active generation is the one the checkpoint describes, read the journal on from it, and commit the
// cheapest generation that holds the changes (checkpoint-only for none, file delta for files only, a
// full generation from the in-memory apply when a directory changed). When the checkpoint cannot be
// continued, nothing is written and the outcome keeps the base with the reason to rebuild.
//
// Runs on the caller's thread; takes the store's writer lock inside each commit and the file-change
// scratch mutex inside a file-delta commit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "store/generation.hpp"
#include "store/index.hpp"

namespace norvex {

struct JournalSyncRequest {
    std::string root;
    const GenerationStore* store = nullptr;
    IndexCompatibility compatibility;
    VolumeCacheIdentity identity;
    VolumeIndexCheckpoint checkpoint;
};

// How the synced generation was committed.
enum class SyncCommit : uint8_t { CheckpointOnly, FileDelta, Full };

struct JournalSyncOutcome {
    // The base kept, and why the caller must rebuild.
    struct Kept {
        LoadedMappedGeneration base;
        FullRebuildReason reason;
    };
    // The new generation, loaded after its commit; should another writer of the store have pruned it
    // already, the generation that writer left active, whose own metadata tells its id and checkpoint.
    struct Synced {
        LoadedMappedGeneration loaded;
        SyncCommit commit = SyncCommit::CheckpointOnly;
        // Seconds from the start of the sync to the end of the commit.
        double elapsed_secs = 0.0;
    };
    std::variant<Kept, Synced> value;
};

// The printed line of a batch the in-memory apply could not place: "增量状态无法安全应用，保留旧 generation: "
// and the apply's message.
inline constexpr std::string_view kUnsafeApplyPrefix = "增量状态无法安全应用，保留旧 generation: ";

// The sync. An error is a failure to load, serialize, commit or reload, with its text; an apply that
// cannot place a change is Kept with journal-gap, after its line went to unsafe_apply (standard error). A
// base that is no longer the store's active generation when the commit holds the writer lock is Kept with
// cache-incompatible, as a checkpoint the base does not hold is before anything is read.
Result<JournalSyncOutcome> sync_journal(const JournalSyncRequest& request,
                                        const std::function<void(const std::string& line)>& unsafe_apply);

}  // namespace norvex
