// The records the daemon's threads share: the one DaemonState with its snapshot of the volumes, the
// per-volume writer mutexes, the stop flag, and the jobs handed to volume workers; plus the helpers that
// read them (root normalisation, volume and writer-lock lookups, the preparation of a continuous job).
// DaemonState lives as long as any thread that holds a handle to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "daemon/snapshot_lock.hpp"
#include "live/live_volume.hpp"
#include "live/overlay.hpp"
#include "live/restore.hpp"
#include "volume/journal_changes.hpp"
#include "volume/journal_source.hpp"

namespace norvex {

// One volume of the daemon: what searches read and what the status document reports.
using SnapshotVolume = VolumeState;

struct DaemonSnapshot {
    std::vector<SnapshotVolume> volumes;
    std::string index_revision;
    std::string last_successful_update_at_unix_ms;
};

inline constexpr std::string_view kSnapshotPoisoned = "daemon 索引状态锁已损坏";

// Serialises everything that writes one volume's store (its log and its generations), so it guards no
// data of its own: what must run under it asks for a WriterHold. Taken before the snapshot lock, never
// while holding it: the functions that take one exclude the snapshot lock.
class VolumeWriterMutex : public Mutex {};

// Keyed by the exact root text, looked up without ASCII letter case.
using VolumeWriterLocks = std::unordered_map<std::string, std::shared_ptr<VolumeWriterMutex>>;

// One volume's writer mutex, held for the guard's scope. Only locking the mutex makes one, so a function
// that takes a `const WriterHold&` cannot be called without it.
class SCOPED_CAPABILITY WriterHold {
public:
    explicit WriterHold(VolumeWriterMutex& mutex) ACQUIRE(mutex) : held_(mutex) {}
    ~WriterHold() RELEASE() = default;

private:
    MutexLock held_;
};

struct RebuildJob {
    std::string root;
};

// What a volume's worker keeps it current with. Made only for a volume with a journal to follow, a
// generation and a checkpoint, so live always has both.
struct ContinuousJob {
    std::string root;
    JournalSource journal;
    VolumeIndexCheckpoint checkpoint;  // where the journal is read next; live.checkpoint is where it is durable
    LiveVolume live;                   // as last published, or taken over from the volume
    PendingRenames pending_renames;
    char drive_letter = 0;
};

using VolumeWorkerJob = std::variant<RebuildJob, ContinuousJob>;

struct DaemonState {
    // Set at start-up and only read afterwards, without a lock.
    std::string instance_id;
    VolumeWriterLocks writer_locks;
    PoisonableRwLock<DaemonSnapshot> snapshot;
};

// Set once, by "STOP"; the accept loop and the workers only read it.
using StopFlag = std::atomic<bool>;

// A whole volume or an isolated test volume: a root with a store of its own and a journal to follow.
bool has_journal_store(std::string_view root);

// Trimmed; a lone letter becomes "<LETTER>:\", anything else has each '/' turned into '\'. On a POSIX host an
// absolute path other than "/" is read as a path on drive C ("/tmp/x" is "C:\tmp\x").
std::string normalize_daemon_root(std::string_view root);

// A new handle to the volume's writer mutex, or "daemon 缺少卷 writer lock: <root>".
Result<std::shared_ptr<VolumeWriterMutex>> volume_writer_lock(const VolumeWriterLocks& locks, std::string_view root);

// The first volume at or after `from` whose root equals `root` without ASCII letter case; volumes.end()
// when there is none.
std::vector<SnapshotVolume>::iterator find_volume_state(std::vector<SnapshotVolume>& volumes,
                                                        std::vector<SnapshotVolume>::iterator from,
                                                        std::string_view root);

// The job that keeps a healthy volume current from its journal: only for a whole-volume or test-volume
// root with a checkpoint and an active generation. The volume then searches through its overlay and
// shows the phase "initializing" until its worker reads the journal.
std::optional<VolumeWorkerJob> prepare_continuous_job(SnapshotVolume& volume);

// Whether a volume with this error must be built again to be continued: its stored state cannot be (journal
// gap, changed volume, invalid checkpoint, corrupt state).
bool error_needs_rebuild(SearchStatusReasonCode code);

// The workers the daemon starts with, in volume order: a continuous job for each healthy volume that can
// have one, a rebuild for a volume whose error says its stored state cannot be continued (journal gap,
// changed volume, invalid checkpoint, corrupt state), nothing for any other error.
std::vector<VolumeWorkerJob> prepare_worker_jobs(std::vector<SnapshotVolume>& volumes);

}  // namespace norvex
