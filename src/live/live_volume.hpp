// What a volume's live search data stands on: the generation it serves, the journal position made durable
// over it, the revision readers see, and the overlay of live changes with the counters that decide its
// compaction. The daemon's record of a volume and its worker's job hold one each and hand it over whole.
//
// A plain value; the overlay it points to is shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "live/overlay.hpp"
#include "store/index.hpp"

namespace norvex {

struct LiveVolume {
    std::string index_revision;
    // Absent for a database held only in memory; a watched volume has both.
    std::optional<std::string> active_generation_id;
    // Where the served data stands in the journal, stored in the generation or the write-ahead log.
    std::optional<VolumeIndexCheckpoint> checkpoint;
    std::shared_ptr<const ContinuousOverlay> overlay;
    uint64_t pending_changes = 0;  // made durable since the generation was written; saturating
    uint64_t wal_durable_len = 0;
    uint64_t overlay_started_at_unix_secs = 0;
};

}  // namespace norvex
