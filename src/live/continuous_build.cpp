/*
 * Builds a volume's index by a full scan and, where the root has a journal, turns it into a stored
 * generation. The journal position is read first, then the scan runs, persist commits it and
 * resets the log, and the restore loads it back as the volume's state. A root without a journal
 * skips the store and is served from the scan.
 */
#include "live/continuous_build.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/unicode.hpp"
#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "volume/journal.hpp"
#include "volume/journal_source.hpp"
#include "volume/mft.hpp"
#include "volume/scan_generation_id.hpp"
#include "volume/walk_fallback.hpp"

namespace norvex {
namespace {

Result<MftDatabase> scan(std::string_view root, std::string_view trimmed, char drive) {
    // Only a whole-volume root tries the MFT, and a failure there is logged and falls through to
    // the directory walk. Any other root is walked from the start.
    if (is_whole_volume_root(trimmed)) {
        auto enumerated = enumerate_mft(unicode::ascii_upper(trimmed[0]));
        if (enumerated) return enumerated;
        std::fprintf(stderr, "%c: MFT 枚举失败 (%s)，回退到 walkdir\n", drive, enumerated.error().c_str());
        std::fflush(stderr);
    }
    return walk_volume_and_build_db(std::string(root), {});
}

// Commits the scan and empties the log for it; the generation's id on success.
Result<std::string> persist(std::string_view root, char drive, const MftDatabase& db, const JournalSource& journal,
                            const std::optional<JournalPosition>& position) {
    auto identity = cache_identity_for_volume(root);
    if (!identity) return std::move(identity).take_error();
    const uint64_t now = unix_now_secs();
    // The position's next USN goes into the id, so a scan without a position uses the current time
    // in its place.
    const std::string usn_part = position ? std::to_string(position->next_usn) : std::to_string(now);
    GenerationMetadata metadata;
    metadata.generation_id =
        scan_generation_id(journal, position, db, identity->volume_identity, usn_part, std::to_string(db.total_count()));
    metadata.compatibility = current_compatibility();
    metadata.identity = std::move(*identity);
    if (position) metadata.checkpoint = to_checkpoint(*position, metadata.generation_id);
    metadata.content_generated_at_unix_secs = now;
    const GenerationStore store(daemon_volume_cache_path(drive).string());
    // The log is reset only after the commit has succeeded. If the reset then fails, the
    // generation stays committed although persist reports an error.
    if (auto committed = store.commit_with_fault(db, metadata); !committed) return std::move(committed).take_error();
    // Without a checkpoint there is no position to tie the log to, so it is left as it is.
    if (metadata.checkpoint)
        if (auto reset = reset_wal(store.dir(), metadata.generation_id, *metadata.checkpoint); !reset)
            return std::move(reset).take_error();
    return std::move(metadata.generation_id);
}

}  // namespace

Result<VolumeState> build_continuous_generation(std::string_view root, char drive) {
    const std::string_view trimmed = unicode::trim_white_space(root);
    const JournalSource journal = JournalSource::of(root);
    const bool stored = journal.has_journal();
    std::optional<JournalPosition> position;
    // A journal that cannot be read now leaves the generation without a checkpoint; the restore reports it.
    if (stored)
        if (auto before = journal.position_before_scan()) position = std::move(*before);

    auto scanned = scan(root, trimmed, drive);
    if (!scanned) return std::move(scanned).take_error();
    auto db = std::make_shared<const MftDatabase>(std::move(*scanned));
    if (!stored) return VolumeState::make(std::string(root), drive, std::move(db), std::nullopt, std::nullopt);

    // A failed commit or reset does not lose the scan: the volume is still served from memory,
    // with the error recorded in its state.
    if (auto persisted = persist(root, drive, *db, journal, position); !persisted) {
        VolumeError error = reason_code_for_error(std::string(root) + " continuous generation 持久化失败: " + persisted.error());
        return VolumeState::make(std::string(root), drive, std::move(db), std::move(error), std::nullopt);
    }
    // The generation is served mapped from here on; the scan's copy would only double the memory.
    db.reset();
    // From here a failure returns an error and not a state, because the scanned copy has been
    // released and nothing is left to serve.
    auto restored = restore_continuous_index(root, drive);
    if (!restored) return make_error(std::string(root) + " 持久化后恢复 generation 失败: " + restored.error().message);
    return VolumeState::from_continuous_index(std::string(root), drive, std::move(*restored));
}

}  // namespace norvex
