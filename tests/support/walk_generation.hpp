// A generation committed to a volume's store from a walk of its root, as a build would leave it, with the
// checkpoint the test chooses (or none).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/generation.hpp"
#include "store/index.hpp"
#include "volume/journal.hpp"
#include "volume/walk_fallback.hpp"

namespace norvex::testing {

// Commits the walk of root as generation id, and with a checkpoint resets the log to it.
inline void commit_walk(std::string_view root, char drive, const std::string& id,
                        const std::optional<VolumeIndexCheckpoint>& checkpoint) {
    auto db = walk_volume_and_build_db(std::string(root), {});
    ASSERT_TRUE(db) << db.error();
    auto identity = cache_identity_for_volume(root);
    ASSERT_TRUE(identity) << identity.error();
    const GenerationStore store(daemon_volume_cache_path(drive).string());
    GenerationMetadata metadata{id, current_compatibility(), *identity, checkpoint, 100, {}, 0};
    ASSERT_TRUE(store.commit_with_fault(*db, metadata));
    if (checkpoint) {
        ASSERT_TRUE(reset_wal(store.dir(), id, *checkpoint));
    }
}

}  // namespace norvex::testing
