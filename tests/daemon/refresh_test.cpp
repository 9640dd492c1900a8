/*
 * Runs refreshes on a watched volume and checks what the daemon state shows afterwards. Each
 * fixture test takes a copy of the volume, triggers a quiet, changed or failing refresh, and
 * compares the copy with the state. Two tests send the request through a whole daemon, and the
 * last one calls the merge step directly with made-up results. The common rule is that revisions
 * change with the data, and that a failed volume keeps its old data and gains an error.
 */
#include "daemon/refresh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_fixture.hpp"
#include "watched_volume.hpp"

namespace norvex {
namespace {

using testing::has_file;
using testing::kTreeRootFrn;
using testing::WatchedVolume;

struct RefreshRun {
    Result<RefreshOutcome> outcome;
    std::string logged;
};

// Captures what one refresh writes to stderr. The capture is closed before returning, because
// gtest allows one stderr capture at a time and a test may refresh twice.
RefreshRun refresh(DaemonState& state) {
    ::testing::internal::CaptureStderr();
    auto outcome = handle_refresh(state);
    return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
}

TEST_F(WatchedVolume, a_quiet_refresh_keeps_the_revisions_and_a_caught_up_change_renews_them) {
    const SnapshotVolume quiet_before = current();
    // The guard is a temporary that ends with this statement, so the lock is free again when the
    // refresh needs it.
    const std::string snapshot_revision = ReadGuard(state->snapshot)->index_revision;
    auto quiet = refresh(*state);
    ASSERT_TRUE(quiet.outcome) << quiet.outcome.error();
    // A volume with nothing new still counts as refreshed.
    EXPECT_EQ(quiet.outcome->refreshed, 1u);
    EXPECT_EQ(quiet.outcome->failed, 0u);
    SnapshotVolume after = current();
    EXPECT_EQ(after.live.index_revision, quiet_before.live.index_revision);
    EXPECT_EQ(after.last_successful_update_at_unix_ms, quiet_before.last_successful_update_at_unix_ms);
    EXPECT_EQ(ReadGuard(state->snapshot)->index_revision, snapshot_revision);

    create(0x1000, kTreeRootFrn, u"new.txt");
    auto changed = refresh(*state);
    ASSERT_TRUE(changed.outcome) << changed.outcome.error();
    EXPECT_EQ(changed.outcome->refreshed, 1u);
    after = current();
    EXPECT_NE(after.live.index_revision, quiet_before.live.index_revision);
    // One change stamps both times with the same value.
    EXPECT_EQ(after.last_observed_change_at_unix_ms, after.last_successful_update_at_unix_ms);
    EXPECT_TRUE(has_file(after, "new.txt"));
    ReadGuard snapshot(state->snapshot);
    EXPECT_NE(snapshot->index_revision, snapshot_revision);
    // A refresh gives the snapshot a revision of its own, unlike a rebuild, where the snapshot
    // shares the volume's.
    EXPECT_NE(snapshot->index_revision, after.live.index_revision);
}

TEST_F(WatchedVolume, a_refresh_of_a_watched_volume_shows_initializing_until_its_worker_reads) {
    prepare_job();
    {
        WriteGuard snapshot(state->snapshot);
        // Marks the volume as watched by hand; the block ends the write lock before the refresh
        // starts.
        snapshot->volumes.front().continuous = true;
    }
    auto run = refresh(*state);
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    const SnapshotVolume after = current();
    // The refresh takes the watched mark away, and the phase stays at Initializing as no worker
    // reads in this test.
    EXPECT_FALSE(after.continuous);
    EXPECT_EQ(after.freshness_phase, SearchFreshnessPhase::Initializing);
}

// Access denied fails the restore itself; a broken journal gives a restored state that carries an error.
enum class RestoreBreak { access_denied, journal_broken };

struct FailedRestore {
    const char* name;
    RestoreBreak cause;
    SearchStatusReasonCode code;
    // The log line starts with the root "T:\" when the restore itself fails, but with "T" when a
    // restored state carries the error.
    const char* logged_as;
};

class FailingRefresh : public WatchedVolume, public ::testing::WithParamInterface<FailedRestore> {};

TEST_P(FailingRefresh, keeps_the_old_data_with_the_error_and_counts_it) {
    const SnapshotVolume before = current();
    // The fault is set after the copy was taken, so before holds the state that the refresh must
    // preserve.
    if (GetParam().cause == RestoreBreak::access_denied) {
        volume->information_error = sys::kWin32AccessDenied;
    } else {
        volume->query_error = sys::kWin32InvalidFunction;
    }
    auto run = refresh(*state);
    // A volume that fails does not fail the request: the outcome is still a value, and the volume
    // moves from the refreshed to the failed count.
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    EXPECT_EQ(run.outcome->refreshed, 0u);
    EXPECT_EQ(run.outcome->failed, 1u);
    // Of the two cases, just the denied access asks for elevation.
    EXPECT_EQ(run.outcome->needs_elevation, GetParam().code == SearchStatusReasonCode::Permission);
    const SnapshotVolume after = current();
    ASSERT_TRUE(after.error.has_value());
    EXPECT_EQ(after.error->code, GetParam().code) << after.error->message;
    EXPECT_EQ(run.logged, GetParam().logged_as + std::string(" 增量刷新失败，继续使用旧 snapshot: ") +
                              after.error->message + "\n");
    EXPECT_EQ(after.freshness_phase, SearchFreshnessPhase::Degraded);
    EXPECT_FALSE(after.continuous);
    // Searches go on with the same database, and its revision stays because the data did not
    // change.
    EXPECT_EQ(after.database, before.database);
    EXPECT_EQ(after.live.index_revision, before.live.index_revision);
}

// gtest builds the test names from the lambda's result, so each case needs a distinct name of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Volume, FailingRefresh,
    ::testing::Values(
        FailedRestore{"access_denied", RestoreBreak::access_denied, SearchStatusReasonCode::Permission, "T:\\"},
        FailedRestore{"journal_broken", RestoreBreak::journal_broken, SearchStatusReasonCode::Io, "T"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Refresh, with_no_volumes_counts_nothing) {
    testing::TestDaemon daemon({});
    // Only the start of the reply is compared. The second request runs just when the check fails,
    // to show the reply.
    EXPECT_TRUE(daemon.answer("REFRESH\n").starts_with("REFRESHED 0 0 0 ")) << daemon.answer("REFRESH\n");
}

TEST(Refresh, a_poisoned_snapshot_lock_fails_the_whole_request) {
    testing::TestDaemon daemon({});
    daemon.context.state->snapshot.poison();
    EXPECT_EQ(daemon.answer("REFRESH\n"), "ERR daemon 索引状态锁已损坏\n");
}

TEST(MergeRefreshedVolumes, replaces_known_roots_records_failures_and_renews_only_when_changed) {
    SnapshotVolume watched = testing::volume_with_files("C:\\", 'C', {"a.txt"});
    watched.continuous = true;
    watched.freshness_phase = SearchFreshnessPhase::Watching;
    DaemonSnapshot snapshot{{watched, testing::volume_with_files("D:\\", 'D', {"d.txt"})}, "r-old", "1"};

    SnapshotVolume refreshed = testing::volume_with_files("c:\\", 'C', {"b.txt"});
    refreshed.live.checkpoint = VolumeIndexCheckpoint{"NTFS:1", "00000000000000AA", "10", "g-1", 4};
    SnapshotVolume stranger = testing::volume_with_files("E:\\", 'E', {"e.txt"});
    const VolumeError denied{"denied", true, SearchStatusReasonCode::Permission};
    merge_refreshed_volumes(snapshot, {refreshed, stranger}, {{"d:\\", denied}, {"F:\\", denied}}, false);

    ASSERT_EQ(snapshot.volumes.size(), 2u);
    EXPECT_EQ(testing::live_file_names(*snapshot.volumes[0].database), std::vector<std::string>{"b.txt"});
    EXPECT_FALSE(snapshot.volumes[0].continuous);
    EXPECT_EQ(snapshot.volumes[0].freshness_phase, SearchFreshnessPhase::Initializing);
    EXPECT_EQ(snapshot.volumes[1].error, denied);
    EXPECT_EQ(snapshot.volumes[1].freshness_phase, SearchFreshnessPhase::Degraded);
    EXPECT_EQ(testing::live_file_names(*snapshot.volumes[1].database), std::vector<std::string>{"d.txt"});
    // The last argument was false, so the snapshot keeps its revision even though a volume was
    // replaced.
    EXPECT_EQ(snapshot.index_revision, "r-old");

    // Empty lists with true show that the flag alone renews the revision and the time.
    merge_refreshed_volumes(snapshot, {}, {}, true);
    EXPECT_NE(snapshot.index_revision, "r-old");
    EXPECT_NE(snapshot.last_successful_update_at_unix_ms, "1");
}

}  // namespace
}  // namespace norvex
