/*
 * Follows a background rebuild from its optional delay through the build to the publishing of the
 * new volume. Most cases pass in a fake builder, which looks at the shared daemon state during the
 * build and so shows what a search would get then. The last test wraps the real builder and sets
 * the stop flag between build and publishing, which separates what is on disk from what the daemon
 * serves.
 */
#include "daemon/rebuild.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.hpp"
#include "support/scoped_env.hpp"
#include "watched_volume.hpp"

namespace norvex {
namespace {

using testing::daemon_state_with;
using testing::volume_with_files;
using testing::WatchedVolume;

// A delay applies when the first variable names the volume's drive, whatever its case or
// surrounding spaces, and the second is digits with at most one leading plus. Other input gives 0
// instead of an error.
TEST(RebuildDelay, waits_only_for_the_named_root_and_a_plain_positive_number) {
    struct Case {
        const char* delay_root;
        const char* delay_ms;
        uint64_t expected;
    };
    // 18446744073709551615 is the largest 64-bit value and is taken as it is; one more does not
    // fit and gives 0, not a wrapped or capped delay.
    const std::vector<Case> cases{
        {"c", "2500", 2500},   {" c ", "+2500", 2500}, {"C:/", "2500", 2500}, {"d", "2500", 0},
        {"c", "-2500", 0},     {"c", "0", 0},          {"c", "2.5", 0},       {"c", "", 0},
        {"c", "+", 0},         {"c", "++1", 0},        {"c", "18446744073709551615", UINT64_MAX},
        {"c", "18446744073709551616", 0},              {nullptr, "2500", 0},  {"c", nullptr, 0},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env;
        // nullopt stands for a variable that is not set, which is a different case from the empty
        // string in the table.
        env.set("_MFT_TEST_REBUILD_DELAY_ROOT", c.delay_root ? std::optional<std::string>(c.delay_root) : std::nullopt);
        env.set("_MFT_TEST_REBUILD_DELAY_MS", c.delay_ms ? std::optional<std::string>(c.delay_ms) : std::nullopt);
        EXPECT_EQ(rebuild_delay_ms("C:\\"), c.expected)
            << (c.delay_root ? c.delay_root : "-") << " " << (c.delay_ms ? c.delay_ms : "-");
    }
}

// A builder that stands in for the scan: it notes what searches saw meanwhile and returns a small volume.
struct FakeBuild {
    // Goes onto the returned volume, so the call itself succeeds and the rebuild has to look
    // inside the result.
    std::optional<VolumeError> error;
    bool with_checkpoint = true;
    // Must be set before the call, which reads the first volume of this state.
    std::shared_ptr<DaemonState> state;
    SearchFreshnessPhase phase_seen = SearchFreshnessPhase::Inactive;
    DatabaseHandle served_meanwhile;
    char drive_given = 0;

    Result<SnapshotVolume> operator()(std::string_view root, char drive) {
        drive_given = drive;
        {
            // Taking this lock works because the rebuild holds no write lock on the snapshot while
            // it builds. The block lets it go before the new volume is made.
            ReadGuard snapshot(state->snapshot);
            phase_seen = snapshot->volumes.front().freshness_phase;
            served_meanwhile = snapshot->volumes.front().database;
        }
        SnapshotVolume rebuilt = volume_with_files(std::string(root), drive, {"rebuilt.txt"});
        rebuilt.error = error;
        if (with_checkpoint) {
            rebuilt.live.active_generation_id = "g-rebuilt";
            rebuilt.live.checkpoint = VolumeIndexCheckpoint{"NTFS:1", "00000000000000AA", "10", "g-rebuilt", 4};
        }
        return rebuilt;
    }
};

TEST(BackgroundRebuild, publishes_whole_volume_roots_and_refuses_the_others) {
    struct Case {
        const char* root;
        std::optional<VolumeError> build_error;
        bool with_checkpoint;
        std::string expected_error;  // empty: a job
        // True for the missing checkpoint as well: the new volume goes live although the caller
        // gets an error and no job.
        bool published;
    };
    const VolumeError broken{"scan broke", true, SearchStatusReasonCode::Io};
    const std::vector<Case> cases{
        {"C:", std::nullopt, true, "", true},
        {"c:/", std::nullopt, true, "", true},
        {"C:\\data", std::nullopt, true, "无法从 C:\\data 解析后台重建卷", false},
        {"C:\\", broken, true, "C:\\ 后台重建后仍 degraded: scan broke", false},
        {"C:\\", std::nullopt, false, "C:\\ 后台重建缺少 durable checkpoint", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        SnapshotVolume old = volume_with_files(c.root, 'C', {"old.txt"});
        // With an error on the old volume, an empty error afterwards shows that the new volume
        // took its place.
        old.error = VolumeError{"gap", true, SearchStatusReasonCode::JournalGap};
        auto state = daemon_state_with({old});
        // Without a lock entry the rebuild would end early with the error that the next test
        // expects.
        state->writer_locks[c.root] = std::make_shared<VolumeWriterMutex>();
        FakeBuild build{c.build_error, c.with_checkpoint, state, SearchFreshnessPhase::Inactive, nullptr, 0};
        const StopFlag stop{false};

        // std::ref lets the rebuild call this very object; a copy would take the notes with it and
        // leave the checks below reading defaults.
        auto job = rebuild_volume_in_background(*state, c.root, stop, std::ref(build));

        ReadGuard snapshot(state->snapshot);
        const SnapshotVolume& volume = snapshot->volumes.front();
        // C:\data names no whole volume and is refused, so there are no builder notes to compare.
        if (c.root != std::string("C:\\data")) {
            EXPECT_EQ(build.phase_seen, SearchFreshnessPhase::CatchingUp);
            EXPECT_EQ(build.served_meanwhile, old.database);
            EXPECT_EQ(build.drive_given, 'C');
        }
        EXPECT_EQ(job ? std::string() : job.error(), c.expected_error);
        EXPECT_EQ(volume.live.active_generation_id.has_value(), c.published && c.with_checkpoint);
        EXPECT_EQ(volume.live.index_revision != old.live.index_revision, c.published);
        // The old database stays in service but the phase is not set back. Even the refused
        // C:\data ends in CatchingUp, so that phase is set before the root is judged.
        if (!c.published) {
            EXPECT_EQ(volume.database, old.database);
            EXPECT_EQ(volume.freshness_phase, SearchFreshnessPhase::CatchingUp);
        }
        if (!job) continue;
        EXPECT_EQ(volume.error, std::nullopt);
        EXPECT_EQ(volume.freshness_phase, SearchFreshnessPhase::Initializing);
        // After a rebuild the snapshot takes over the volume's own revision and time.
        EXPECT_EQ(snapshot->index_revision, volume.live.index_revision);
        EXPECT_EQ(snapshot->last_successful_update_at_unix_ms, volume.last_successful_update_at_unix_ms);
        EXPECT_EQ(job->live.index_revision, volume.live.index_revision);
        EXPECT_EQ(job->live.active_generation_id, "g-rebuilt");
        EXPECT_EQ(job->live.overlay, volume.live.overlay);
        EXPECT_EQ(testing::live_file_names(*volume.database), std::vector<std::string>{"rebuilt.txt"});
    }
}

// Neither call has a writer lock, yet the first reports the stop, so the stop flag is looked at
// first. Both end before the phase changes to CatchingUp.
TEST(BackgroundRebuild, a_stop_before_or_without_a_writer_lock_changes_nothing) {
    auto state = daemon_state_with({volume_with_files("C:\\", 'C', {"old.txt"})});
    const StopFlag stopped{true};
    auto before = rebuild_volume_in_background(*state, "C:\\", stopped);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "daemon stopping before volume rebuild");
    const StopFlag running{false};
    auto unlocked = rebuild_volume_in_background(*state, "C:\\", running);
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error(), "daemon 缺少卷 writer lock: C:\\");
    EXPECT_EQ(ReadGuard(state->snapshot)->volumes.front().freshness_phase, SearchFreshnessPhase::Inactive);
}

TEST_F(WatchedVolume, a_stop_during_the_rebuild_writes_the_generation_but_publishes_nothing) {
    create(0x1000, testing::kTreeRootFrn, u"new.txt");
    const SnapshotVolume before = current();
    StopFlag stop{false};
    auto build_then_stop = [&](std::string_view root, char drive) {
        auto built = build_continuous_generation(root, drive);
        // Set after the build has returned: any earlier and the stop check before the build could
        // end the job with no generation written.
        stop.store(true);
        return built;
    };

    auto job = rebuild_volume_in_background(*state, root, stop, build_then_stop);

    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), "daemon stopping after volume rebuild");
    const SnapshotVolume after = current();
    EXPECT_EQ(after.live.index_revision, before.live.index_revision);
    EXPECT_EQ(after.live.active_generation_id, before.live.active_generation_id);
    EXPECT_EQ(after.database, before.database);
    const GenerationStore store(daemon_volume_cache_path('T').string());
    auto identity = cache_identity_for_volume(root);
    ASSERT_TRUE(identity) << identity.error();
    auto active = store.load_latest_mapped(current_compatibility(), *identity);
    ASSERT_TRUE(active) << active.error();
    // The newest generation on disk is the one just built, while the daemon still serves the one
    // before it.
    EXPECT_NE(active->metadata.generation_id, *before.live.active_generation_id);
    // The file passed to create above is not part of the new generation's own database.
    EXPECT_EQ(testing::live_file_names(*active->database),
                std::vector<std::string>{"base.txt"});
}

}  // namespace
}  // namespace norvex
