/*
 * Serves each root from its stored generation when one fits, and otherwise rebuilds and commits
 * it. build_root settles the volume identity and journal position first, because the identity
 * decides which stored generation may be loaded and the position becomes the checkpoint of a new
 * one. A journal that cannot be read does not stop the build; it only leaves a reason in the
 * result and the generation without a checkpoint. build_roots runs the roots one after another and
 * gathers their results.
 */
#include "platform/windows/versioned_build.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/windows/root_database.hpp"
#include "store/file_change_scratch.hpp"
#include "store/generation.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "volume/index_operation.hpp"
#include "volume/journal.hpp"
#include "volume/journal_source.hpp"
#include "volume/scan_generation_id.hpp"

namespace norvex::windows_addon {
namespace {

// Takes the place of the journal id in a generation's name when no position could be read.
constexpr std::string_view kNoJournal = "no-journal";

uint64_t unix_secs() { return sys::unix_time_ns() / 1'000'000'000; }

// The identity of the root's volume: the test volume's own for the test volume, so that its generations
// are found again under the identity its checkpoints carry; else that of the volume of its drive letter.
JournalResult<std::string> volume_identity_of(std::string_view root, const JournalSource& journal) {
    if (journal.is_test_volume()) {
        auto position = journal.position_before_scan();
        if (!position) return std::move(position).take_error();
        return std::move(position->volume_identity);
    }
    auto letter = parse_drive_letter(root);
    if (!letter) return std::move(letter).take_error();
    return read_volume_identity(*letter);
}

bool exists(const std::string& path) {
    auto status = sys::query_status(path);
    // A failed query counts as absent, just like a missing path.
    return status.ok() && status->has_value();
}

// A position's journal id and next USN name the generation; without a position, the time of the scan.
std::string rebuilt_generation_id(const std::string& volume_identity, const JournalSource& journal,
                                  const std::optional<JournalPosition>& position, uint64_t content_secs,
                                  const MftDatabase& db) {
    const std::string total = std::to_string(db.total_count());
    // With a position whose next USN is 4096, the name is made from the journal id and "4096";
    // without one, from the no-journal text and the content time in seconds. The entry count goes
    // in either way.
    if (!position)
        return scan_generation_id(journal, position, db, volume_identity, kNoJournal, std::to_string(content_secs), total);
    return scan_generation_id(journal, position, db, volume_identity, journal_id_text(position->journal_id),
                              std::to_string(position->next_usn), total);
}

Result<ServedRoot> build_root(const backend::RootStore& root, const std::vector<std::string>& exclude_dirs, bool force) {
    const ProgressClock::time_point start = ProgressClock::now();
    reserve_scratch_for_build();
    const IndexCompatibility compatibility = compatibility_for(kWindowsPlatform);
    const uint64_t identity_secs = unix_secs();
    const JournalSource journal = JournalSource::of(root.root);

    std::optional<FullRebuildReason> reason;
    std::optional<JournalPosition> position;
    auto read_identity = volume_identity_of(root.root, journal);
    std::string volume_identity;
    if (read_identity) {
        volume_identity = std::move(*read_identity);
        // The position must be read before the scan starts: changes made while it runs then lie
        // after the checkpoint, and a later sync replays them instead of missing them.
        auto taken = journal.position_before_scan();
        if (taken) {
            position = std::move(*taken);
        } else {
            reason = taken.error().kind;
        }
    } else {
        reason = read_identity.error().kind;
        volume_identity = "unverified:" + normalize_root(root.root) + ":" + std::to_string(identity_secs);
    }
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make(root.root, volume_identity, exclude_dirs);
    const GenerationStore store(root.store_base, root.root);

    // Loading needs a real volume identity. A missing journal position does not prevent it; the
    // reason is then passed along with the loaded generation.
    if (read_identity && !force) {
        auto loaded = store.load_latest_mapped(compatibility, identity);
        if (loaded) return ServedRoot{loaded_generation_result(*loaded, seconds_since(start), reason), loaded->database};
    }

    if (!reason && exists(store.dir())) reason = FullRebuildReason::CacheIncompatible;
    auto built = build_root_database(root.root, exclude_dirs);
    if (!built) return std::move(built).take_error();
    const uint64_t content_secs = unix_secs();
    GenerationMetadata metadata;
    metadata.generation_id =
        rebuilt_generation_id(volume_identity, journal, position, content_secs, *built);
    metadata.compatibility = compatibility;
    metadata.identity = identity;
    // The generation id must be set before this, since the checkpoint carries it. Without a
    // position the checkpoint stays unset, and there is nothing to continue from.
    if (position) metadata.checkpoint = to_checkpoint(*position, metadata.generation_id);
    metadata.content_generated_at_unix_secs = content_secs;

    auto served = commit_and_serve(store, *built, metadata);
    if (!served) return std::move(served).take_error();
    return rebuilt_root(*served, start, reason);
}

}  // namespace

Result<backend::IndexOperationBatch> build_roots(const std::vector<backend::RootStore>& roots,
                                                 const std::vector<std::string>& exclude_dirs, bool force) {
    const ProgressClock::time_point start = ProgressClock::now();
    backend::IndexOperationBatch batch;
    for (const backend::RootStore& root : roots) {
        auto outcome = build_root(root, exclude_dirs, force);
        // The first failing root ends the whole call, and the results gathered so far are dropped
        // with the batch. Roots rebuilt earlier have already been through commit_and_serve.
        if (!outcome) return std::move(outcome).take_error();
        // Both lists grow together, so the same index means the same root in each.
        batch.volumes.push_back({root.root, std::move(outcome->database)});
        batch.per_root.emplace_back(root.root, std::move(outcome->result));
    }
    batch.summary = summarize(batch.per_root, start);
    return batch;
}

}  // namespace norvex::windows_addon
