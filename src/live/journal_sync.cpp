/*
 * Carries a loaded base generation through a fixed chain of steps with early exits: compare it
 * with the checkpoint, read the changes since, derive the new generation's id, commit by one of
 * three routes, then load what was committed. A step that finds the base unusable for an
 * incremental sync hands it back through kept(), while other failures travel up as errors. The
 * loaded base owns the mapping and metadata that later steps refer to, so it is moved out on
 * return paths alone.
 */
#include "live/journal_sync.hpp"

#include <chrono>

#include "live/apply_changes.hpp"
#include "live/file_delta.hpp"
#include "live/wal.hpp"
#include "volume/index_operation.hpp"
#include "volume/journal.hpp"
#include "volume/journal_source.hpp"

namespace norvex {

namespace {

// One directory change is enough to rule out the file delta. An empty batch gives false, which is
// why sync_steps tests for no changes first.
bool changes_a_directory(std::span<const UsnChange> changes) {
    for (const UsnChange& change : changes)
        if (change.is_dir()) return true;
    return false;
}

JournalSyncOutcome kept(LoadedMappedGeneration base, FullRebuildReason reason) {
    return {JournalSyncOutcome::Kept{std::move(base), reason}};
}

Result<JournalSyncOutcome> sync_steps(const JournalSyncRequest& request,
                                      const std::function<void(const std::string& line)>& unsafe_apply) {
    const auto started = std::chrono::steady_clock::now();
    const GenerationStore& store = *request.store;
    auto base = store.load_latest_mapped(request.compatibility, request.identity);
    if (!base) return std::move(base).take_error();
    if (!holds_checkpoint(base->metadata, request.checkpoint))
        return kept(std::move(*base), FullRebuildReason::CacheIncompatible);

    auto caught_up =
        JournalSource::of(request.root).catch_up(request.checkpoint, JournalSource::UnpairedOldNames::refuse);
    // A failed read is no error of the sync: its kind becomes the rebuild reason, and nothing has
    // been written yet.
    if (!caught_up) return kept(std::move(*base), caught_up.error().kind);
    const std::vector<UsnChange>& changes = caught_up->changes;

    auto delta = delta_identity(changes);
    if (!delta) return std::move(delta).take_error();
    const JournalPosition& position = caught_up->position;
    // A reference into base, so base must not be moved from while the id is still needed; the
    // moves below are each part of a return.
    const std::string& base_id = base->metadata.generation_id;
    const std::string id = generation_id(base_id, journal_id_text(position.journal_id),
                                         std::to_string(position.next_usn), *delta);
    // With no changes the content is as old as the base's, so its time is carried over and just
    // the checkpoint advances.
    const uint64_t content_secs = changes.empty() ? base->metadata.content_generated_at_unix_secs : unix_now_secs();
    GenerationMetadata metadata{id, request.compatibility, request.identity, to_checkpoint(position, id),
                                content_secs, {}, 0};

    // Another writer of the store may have moved on from the base, or pruned it, since it was loaded.
    const GenerationStore over_base = store.over_base(base_id);
    JournalSyncOutcome::Synced synced;
    // Result needs a value to start from; each branch below either assigns it or returns.
    Result<GenerationMetadata> committed = make_error("");
    if (changes.empty()) {
        synced.commit = SyncCommit::CheckpointOnly;
        committed = over_base.commit_checkpoint(base_id, std::move(metadata));
    } else if (!changes_a_directory(changes)) {
        synced.commit = SyncCommit::FileDelta;
        committed = commit_file_delta(over_base, *base->database, changes, std::move(metadata));
    } else {
        synced.commit = SyncCommit::Full;
        // A separate in-memory copy takes the changes, so an apply that stops half-way leaves the
        // mapped base fit to be returned.
        auto db = base->database->to_mft_database(room_for(changes));
        const DeltaApplyOutcome applied = apply_changes(*db, changes);
        if (const auto* unsafe = applied.unsafe()) {
            unsafe_apply(std::string(kUnsafeApplyPrefix) + unsafe->message + "\n");
            return kept(std::move(*base), FullRebuildReason::JournalGap);
        }
        committed = over_base.commit_with_fault(
            std::move(metadata), [&](const std::string& path) { return mmap_index::write(*db, path); });
    }
    if (!committed && committed.error() == kBaseReplaced)
        return kept(std::move(*base), FullRebuildReason::CacheIncompatible);
    if (!committed) return std::move(committed).take_error();
    // Taken before the reload, so loading the new generation does not count.
    synced.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Loads by the metadata the commit returned, as the local metadata was moved into the commit.
    auto reloaded = load_committed(store, *committed);
    if (!reloaded) return std::move(reloaded).take_error();
    synced.loaded = std::move(*reloaded);
    return JournalSyncOutcome{std::move(synced)};
}

}  // namespace

Result<JournalSyncOutcome> sync_journal(const JournalSyncRequest& request,
                                        const std::function<void(const std::string& line)>& unsafe_apply) {
    // A base that breaks its own invariants fails the sync with the reader's text; nothing throws past here.
    try {
        return sync_steps(request, unsafe_apply);
    } catch (const InvariantError& e) {
        return make_error(e.what());
    }
}

}  // namespace norvex
