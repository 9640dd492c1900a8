// Bringing one daemon volume back from disk: its latest verified generation, mapped; the write-ahead log
// replayed over it into an overlay; and the change journal caught up from the log's checkpoint and made
// durable in the log. A damaged log is started again from the generation while the journal still reaches
// back to the generation's checkpoint. Conditions that rule out continuous operation (no checkpoint, a
// damaged log the journal no longer covers, a journal gap, a changed volume, missing rights) still serve
// the last trusted generation, with a reason;
// only a volume with nothing trustworthy to serve is an error. The journal is read through the root's
// journal source. Also the daemon's record of one volume.
//
// Threads: a restore runs on the caller's thread and takes no lock; the caller keeps the volume's other
// writers out while it runs, as it appends to the volume's log (or resets it for the active generation
// when it names another). What it returns is shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"
#include "live/live_volume.hpp"
#include "live/overlay.hpp"
#include "protocol/status.hpp"
#include "protocol/volume_error.hpp"
#include "store/generation.hpp"

namespace norvex {

struct RestoredContinuousIndex {
    // Its checkpoint is the durable checkpoint the overlay reaches.
    GenerationMetadata metadata;
    std::optional<VolumeError> error;
    std::shared_ptr<const ContinuousOverlay> overlay;
    uint64_t pending_changes = 0;
    uint64_t wal_durable_len = 0;
    uint64_t overlay_started_at_unix_secs = 0;
    uint64_t journal_changes = 0;
};

// Prints its progress lines to standard output.
Result<RestoredContinuousIndex, VolumeError> restore_continuous_index(std::string_view root, char drive);

struct VolumeState {
    std::string root;
    std::string last_successful_update_at_unix_ms;
    std::optional<VolumeError> error;
    std::optional<std::string> last_observed_change_at_unix_ms;
    DatabaseHandle database;
    LiveVolume live;
    char drive = 0;
    bool continuous = false;
    SearchFreshnessPhase freshness_phase = SearchFreshnessPhase::Inactive;

    // A record over a database held in memory or mapped; takes only the id and checkpoint of metadata.
    static VolumeState make(std::string root, char drive, DatabaseHandle database, std::optional<VolumeError> error,
                            const std::optional<GenerationMetadata>& metadata);
    static VolumeState from_continuous_index(std::string root, char drive, RestoredContinuousIndex restored);
};

}  // namespace norvex
