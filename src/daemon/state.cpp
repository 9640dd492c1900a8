/*
 * Gets the volumes ready for their worker threads. prepare_worker_jobs asks each volume for its
 * error first: without one it tries prepare_continuous_job, which changes the volume while
 * building the job, and with one it queues a rebuild only if error_needs_rebuild agrees. Nothing
 * here takes a lock, so a caller whose volumes are shared must already hold the snapshot lock for
 * writing.
 */
#include "daemon/state.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "sys/platform.hpp"
#include "volume/journal_source.hpp"

namespace norvex {

bool error_needs_rebuild(SearchStatusReasonCode code) {
    switch (code) {
        case SearchStatusReasonCode::JournalGap:
        case SearchStatusReasonCode::VolumeChanged:
        case SearchStatusReasonCode::CheckpointInvalid:
        case SearchStatusReasonCode::CorruptState: return true;
        default: return false;
    }
}

bool has_journal_store(std::string_view root) { return JournalSource::of(root).has_journal(); }

std::string normalize_daemon_root(std::string_view root) {
    const std::string_view trimmed = unicode::trim_white_space(root);
    // " c " becomes "C:\"; "c:" has two characters, so it falls through and keeps its letter case.
    if (trimmed.size() == 1 && unicode::is_ascii_letter(trimmed[0])) return unicode::ascii_upper(trimmed) + ":\\";
    // This host's own absolute paths lie on drive C, as the drive converter maps them.
    const bool host_absolute = sys::kHostSeparator == '/' && trimmed.size() > 1 && trimmed.front() == '/';
    std::string normalized = host_absolute ? "C:" + std::string(trimmed) : std::string(trimmed);
    std::replace(normalized.begin(), normalized.end(), '/', '\\');
    return normalized;
}

Result<std::shared_ptr<VolumeWriterMutex>> volume_writer_lock(const VolumeWriterLocks& locks, std::string_view root) {
    // The map hashes exact text, so find("c:\") would miss the key "C:\"; hence the scan.
    for (const auto& [key, mutex] : locks)
        if (unicode::ascii_equal_ignoring_case(key, root)) return mutex;
    return make_error("daemon 缺少卷 writer lock: " + std::string(root));
}

std::vector<SnapshotVolume>::iterator find_volume_state(std::vector<SnapshotVolume>& volumes,
                                                        std::vector<SnapshotVolume>::iterator from,
                                                        std::string_view root) {
    return std::find_if(from, volumes.end(),
                        [&](const SnapshotVolume& v) { return unicode::ascii_equal_ignoring_case(v.root, root); });
}

std::optional<VolumeWorkerJob> prepare_continuous_job(SnapshotVolume& volume) {
    JournalSource journal = JournalSource::of(volume.root);
    // Tested before the first write, so a refused volume is left untouched.
    if (!journal.has_journal() || !volume.live.checkpoint || !volume.live.active_generation_id) return std::nullopt;
    // An existing overlay is kept because it carries changes already applied.
    if (!volume.live.overlay) volume.live.overlay = std::make_shared<const ContinuousOverlay>(volume.database);
    volume.database = volume.live.overlay;
    // The worker sets this back to true after its first successful journal read.
    volume.continuous = false;
    volume.freshness_phase = SearchFreshnessPhase::Initializing;
    // Copying live after the overlay is set gives the worker a non-null overlay, and both
    // checkpoints start equal.
    ContinuousJob job{volume.root, std::move(journal), *volume.live.checkpoint, volume.live, {}, volume.drive};
    return job;
}

std::vector<VolumeWorkerJob> prepare_worker_jobs(std::vector<SnapshotVolume>& volumes) {
    std::vector<VolumeWorkerJob> jobs;
    for (SnapshotVolume& volume : volumes) {
        if (!volume.error) {
            if (auto job = prepare_continuous_job(volume)) jobs.push_back(std::move(*job));
        } else if (error_needs_rebuild(volume.error->code)) {
            jobs.push_back(RebuildJob{volume.root});
        }
    }
    return jobs;
}

}  // namespace norvex
