/*
 * Checks two decisions about compaction: which generation id it writes under, and when it is due.
 * The id must stay the same for the same input and differ when one input changes. The due check is
 * run against one job whose pending count, log length and start time are moved in turn.
 */
#include "daemon/compaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "daemon_fixture.hpp"
#include "live/wal.hpp"

namespace norvex {
namespace {

TEST(DaemonCompaction, the_same_base_checkpoint_and_count_give_the_same_generation_id) {
    const SnapshotVolume volume = testing::volume_with_files("C:\\", 'C', {"a.txt", "b.txt"});
    ContinuousJob job;
    job.active_generation_id = "g-base";
    job.durable_checkpoint = VolumeIndexCheckpoint{"NTFS:1", "00000000000000AA", "10", "g-base", 4};
    ContinuousJob same = job;
    same.checkpoint.next_usn = "99";  // the read position takes no part
    const std::string id = compaction_generation_id(job, *volume.database);
    EXPECT_EQ(compaction_generation_id(same, *volume.database), id);

    ContinuousJob later = job;
    later.durable_checkpoint.next_usn = "11";
    ContinuousJob other_base = job;
    other_base.active_generation_id = "g-other";
    // The job is unchanged here, so the extra file in the database must be enough to change the
    // id.
    const SnapshotVolume bigger = testing::volume_with_files("C:\\", 'C', {"a.txt", "b.txt", "c.txt"});
    EXPECT_NE(compaction_generation_id(later, *volume.database), id);
    EXPECT_NE(compaction_generation_id(other_base, *volume.database), id);
    EXPECT_NE(compaction_generation_id(job, *bigger.database), id);
}

TEST(DaemonCompaction, is_due_only_with_pending_changes_past_a_limit) {
    const SnapshotVolume volume = testing::volume_with_files("C:\\", 'C', {"a.txt"});
    const ContinuousOverlay overlay(volume.database);
    ContinuousJob job;
    // Starting now keeps the overlay's age from making a table case due.
    job.overlay_started_at_unix_secs = unix_now_secs();
    struct Case {
        uint64_t pending;
        uint64_t wal_len;
        bool due;
    };
    // 50,000 pending changes are due and 49,999 are not; a long log with nothing pending is not
    // due either.
    for (const Case c : {Case{0, 40'000'000, false}, Case{1, 0, false}, Case{49'999, 0, false}, Case{50'000, 0, true},
                         Case{1, 33'554'432, true}}) {
        job.pending_change_count = c.pending;
        job.wal_durable_len = c.wal_len;
        EXPECT_EQ(compaction_due(job, overlay), c.due) << c.pending << " " << c.wal_len;
    }
    job.pending_change_count = 1;
    job.wal_durable_len = 0;
    // An age of 900 seconds is enough for one pending change with an empty log.
    job.overlay_started_at_unix_secs = unix_now_secs() - 900;
    EXPECT_TRUE(compaction_due(job, overlay));
}

}  // namespace
}  // namespace norvex
