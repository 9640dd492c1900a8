/*
 * Brings a drive's index back into service from disk. It maps the latest stored generation, lays
 * an empty overlay over it, replays the write-ahead log into that overlay, then reads the journal
 * from where the log ends and logs the new changes. Each stage starts at the checkpoint the
 * previous one reached, so their order is fixed. A returned error means there is no index to
 * serve; an error inside the result means the overlay built so far is served with that problem
 * reported. The result is then turned into the drive's live state.
 */
#include "live/restore.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "live/wal.hpp"
#include "protocol/daemon_ids.hpp"
#include "protocol/daemon_paths.hpp"
#include "volume/journal.hpp"
#include "volume/journal_changes.hpp"
#include "volume/journal_source.hpp"

namespace norvex {
namespace {

// For failures known by their text alone; with_reason is for callers that already know the code.
VolumeError classified(std::string message) { return reason_code_for_error(std::move(message)); }

VolumeError with_reason(std::string message, SearchStatusReasonCode code) {
    return VolumeError{std::move(message), true, code};
}

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so progress shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

std::string drive_text(char drive) { return std::string(1, drive); }

}  // namespace

Result<RestoredContinuousIndex, VolumeError> restore_continuous_index(std::string_view root, char drive) {
    const std::string letter = drive_text(drive);
    const IndexCompatibility compatibility = current_compatibility();
    auto identity = cache_identity_for_volume(root);
    if (!identity) return classified(identity.error());
    const GenerationStore store(daemon_volume_cache_path(drive).string());
    auto loaded = store.load_latest_mapped(compatibility, *identity);
    if (!loaded) return classified(loaded.error());

    RestoredContinuousIndex result;
    result.metadata = loaded->metadata;
    const DatabaseHandle base = loaded->database;
    // A reference into result.metadata: below, the checkpoint may be replaced but the metadata as
    // a whole must not be.
    const std::string& generation = result.metadata.generation_id;
    // Set before the first early return, so every result handed back has a readable overlay, if
    // only an empty one.
    result.overlay = std::make_shared<const ContinuousOverlay>(base);
    result.overlay_started_at_unix_secs = unix_now_secs();

    // Without a checkpoint there is no position to replay or catch up from, so the log is left
    // untouched.
    if (!result.metadata.checkpoint) {
        print_line(letter + ": 从 mmap cache 恢复 generation " + generation);
        result.error = with_reason(letter + ": generation " + generation + " 缺少 continuous checkpoint，等待后台重建",
                                   SearchStatusReasonCode::CheckpointInvalid);
        return result;
    }

    auto replay = replay_wal(store.dir(), generation, *result.metadata.checkpoint);
    // A log of another generation while this one is active is what a compaction or build leaves when it
    // stops between committing the generation and resetting the log: the generation already holds all
    // that log acknowledged, up to its own checkpoint, so the log is reset for it as the commit would have
    // done. Any other mismatch leaves the log alone, and the persist below refuses it.
    if (replay && replay->other_generation_id && store.active_generation_id() == generation) {
        if (auto reset = reset_wal(store.dir(), generation, *result.metadata.checkpoint); !reset)
            return classified(reset.error());
        replay = replay_wal(store.dir(), generation, *result.metadata.checkpoint);
    }
    // A damaged log lost nothing the journal still holds: while the journal reaches back to the
    // generation's checkpoint, the log starts again from the generation and the catch-up below reads
    // everything since. Otherwise the generation is served as it is.
    if (!replay && JournalSource::of(root).catch_up(*result.metadata.checkpoint)) {
        // The catch_up in the condition is a probe: its changes are dropped and read again below,
        // once the log is reset.
        if (auto reset = reset_wal(store.dir(), generation, *result.metadata.checkpoint); !reset)
            return classified(reset.error());
        // Printed before replay is reassigned, since replay still holds the error text.
        print_line(letter + ": WAL 恢复失败，从 generation checkpoint 重新补齐 journal: " + replay.error());
        replay = replay_wal(store.dir(), generation, *result.metadata.checkpoint);
    }
    if (!replay) {
        result.error = with_reason(letter + ": WAL 恢复失败，继续使用可信 mmap generation: " + replay.error(),
                                   SearchStatusReasonCode::CorruptState);
        return result;
    }
    if (replay->state) {
        result.wal_durable_len = replay->state->durable_len;
        // Keeps the overlay's age counting from the log's creation; without a log state, the time
        // set above stands.
        result.overlay_started_at_unix_secs = replay->state->created_at_unix_secs;
    }
    if (!replay->changes.empty()) {
        auto applied = result.overlay->apply_changes(replay->changes);
        if (!applied) return classified(applied.error());
        result.overlay = std::move(*applied);
    }
    const uint64_t replayed = replay->changes.size();
    result.pending_changes = replayed;
    // Where the replayed log ends: the journal read starts here, and the metadata takes it now so
    // that a failed read still returns a checkpoint matching the overlay.
    const VolumeIndexCheckpoint durable = replay->checkpoint;
    result.metadata.checkpoint = durable;

    auto caught_up = JournalSource::of(root).catch_up(durable);
    if (!caught_up) {
        const JournalError& error = caught_up.error();
        if (error.kind == JournalErrorKind::Permission) {
            print_line(letter + ": checkpoint 暂无法同步 (" + error.message + ")，继续使用完整 cache");
            result.error = with_reason(error.message, SearchStatusReasonCode::Permission);
        } else {
            result.error = with_reason(letter + ": checkpoint 无法继续，等待后台重建: " + error.message, status_reason_for(error.kind));
        }
        return result;
    }

    std::vector<UsnChange>& changes = caught_up->changes;
    VolumeIndexCheckpoint next = to_checkpoint(caught_up->position, generation);
    if (!changes.empty()) {
        auto applied = result.overlay->apply_changes(changes);
        if (!applied) return classified(applied.error());
        // With no changes the position may still have moved. From 500 to 800, an empty batch is
        // persisted to advance the checkpoint; from 500 to 500, nothing is written.
        result.overlay = std::move(*applied);
    } else if (next.next_usn == durable.next_usn) {
        print_line(letter + ": cache/WAL checkpoint 已是最新");
        return result;
    }
    auto persisted = persist_change_batch(store.dir(), generation, durable, changes, next);
    if (!persisted) return classified(persisted.error());
    print_line(letter + ": 重放 " + std::to_string(replayed) + " 条 WAL 变更并补齐 " + std::to_string(changes.size()) +
               " 条 journal 变更");
    // Moved forward after the persist has succeeded, so the reported checkpoint does not run ahead
    // of the log.
    result.metadata.checkpoint = std::move(next);
    // Pending counts everything laid over the generation, journal_changes just this catch-up: 120
    // replayed and 30 read give 150 and 30.
    result.pending_changes = replayed + changes.size();
    result.wal_durable_len = *persisted;
    result.journal_changes = changes.size();
    return result;
}

VolumeState VolumeState::make(std::string root, char drive, DatabaseHandle database, std::optional<VolumeError> error,
                              const std::optional<GenerationMetadata>& metadata) {
    VolumeState state;
    state.root = std::move(root);
    state.live.index_revision = new_revision_id();
    state.last_successful_update_at_unix_ms = now_unix_ms_text();
    // A starting value, which from_continuous_index overwrites with the restored time.
    state.live.overlay_started_at_unix_secs = unix_now_secs();
    state.error = std::move(error);
    if (metadata) {
        state.live.active_generation_id = metadata->generation_id;
        state.live.checkpoint = metadata->checkpoint;
    }
    state.database = std::move(database);
    state.drive = drive;
    return state;
}

VolumeState VolumeState::from_continuous_index(std::string root, char drive, RestoredContinuousIndex restored) {
    // The overlay is passed without a move because live.overlay takes it next; the state then
    // holds it both as its database and as its overlay.
    VolumeState state = make(std::move(root), drive, restored.overlay, std::move(restored.error), restored.metadata);
    state.live.overlay = std::move(restored.overlay);
    state.live.pending_changes = restored.pending_changes;
    state.live.wal_durable_len = restored.wal_durable_len;
    state.live.overlay_started_at_unix_secs = restored.overlay_started_at_unix_secs;
    // Replayed log changes do not count as newly observed: 120 replayed with none from the journal
    // leave this time unset.
    if (restored.journal_changes != 0) state.last_observed_change_at_unix_ms = state.last_successful_update_at_unix_ms;
    return state;
}

}  // namespace norvex
