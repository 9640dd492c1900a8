/*
 * Runs the daemon's volume worker against test volumes and checks the state, checkpoint and log it
 * leaves behind. Each fixture loads one volume, puts it with its writer lock into a DaemonState,
 * and prepares a job from it; the job then runs on a worker thread while the test polls snapshots
 * with eventually. One group of tests scripts a synthetic drive T through its journal and hooks,
 * the other feeds batch files to a scratch directory. Refreshes go through handle_refresh on the
 * same state, so worker and refresh compete for one volume. Tests stop the worker before
 * comparisons that need the state to stand still.
 */
#include "daemon/volume_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/refresh.hpp"
#include "live/wal.hpp"
#include "store/store_files.hpp"
#include "sys/json_file.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/walk_generation.hpp"
#include "watched_volume.hpp"

namespace norvex {
namespace {

using testing::has_file;
using testing::kTreeRootFrn;
using testing::RunningWorker;
using testing::WatchedVolume;

TEST_F(WatchedVolume, a_waiting_read_that_goes_backwards_is_a_journal_gap_and_the_loop_rebuilds) {
    // The hook runs on the worker's thread, and exchange(false) lets the fall happen once.
    // Otherwise each later query, such as one made by the rebuild, would move the journal back
    // again and no new position could settle.
    std::atomic<bool> go_back{true};
    // After the loop's query the journal falls back, so the waiting read hands back a smaller USN.
    volume->after_call = [&](sys::VolumeControl code) {
        if (code == sys::VolumeControl::query_journal && go_back.exchange(false)) volume->journal.next_usn -= 8;
    };
    // A copy taken before the worker starts, since a change of generation id is the proof that the
    // volume was rebuilt and not merely read again.
    const std::string old_generation = *current().live.active_generation_id;
    RunningWorker worker(*state, prepare_job());
    // All three conditions must hold in one snapshot: a new generation alone could be seen before
    // the loop has gone back to watching.
    EXPECT_TRUE(eventually([&](const SnapshotVolume& v) {
        return v.live.active_generation_id != old_generation && v.continuous &&
               v.freshness_phase == SearchFreshnessPhase::Watching;
    }));
    // stop joins the thread, so the snapshot below is final and the test may read volume->journal
    // itself.
    worker.stop();
    const SnapshotVolume rebuilt = current();
    EXPECT_EQ(rebuilt.error, std::nullopt);
    // The checkpoint keeps its USN as decimal text. It must match the lowered position: one
    // carried over from before the fall would still be 8 too high.
    EXPECT_EQ(rebuilt.live.checkpoint->next_usn, std::to_string(volume->journal.next_usn));
    EXPECT_TRUE(has_file(rebuilt, "base.txt"));
}

// The two ways the loop is made to end by itself: one has a specific error of its own, the other
// leaves no cause and gets the general message.
enum class LoopBreak { not_ntfs, no_writer_lock };

struct LoopEnd {
    const char* name;
    LoopBreak cause;
    // Compared in full with the recorded error, so a change to the daemon's wording has to be made
    // here as well.
    std::string message;
};

class EndingLoop : public WatchedVolume, public ::testing::WithParamInterface<LoopEnd> {};

// The worker runs on the test's own thread here. That works because each case makes the loop
// return without being stopped; a loop that went on would hang the test.
TEST_P(EndingLoop, keeps_the_error_that_ended_it_or_records_its_unexpected_end) {
    if (GetParam().cause == LoopBreak::not_ntfs) {
        // Changed after SetUp has loaded the volume, so the load is not affected and the worker is
        // the first to meet the wrong file system.
        volume->file_system_name = "FAT32";
    } else {
        // The batch is read and applied; the loop ends when it looks for the volume's writer lock.
        create(0x1000, kTreeRootFrn, u"new.txt");
        // Removes the lock that SetUp stored. This has to come before the worker starts, because
        // writer_locks is changed here without any guard.
        state->writer_locks.clear();
    }
    // Stays false for the whole run, so the end of the loop cannot be taken for a requested stop,
    // which would not have to leave an error.
    StopFlag stop{false};
    run_volume_worker(prepare_job(), *state, stop);
    const SnapshotVolume ended = current();
    // Has to be an ASSERT: the next lines dereference the optional.
    ASSERT_TRUE(ended.error.has_value());
    EXPECT_EQ(ended.error->message, GetParam().message);
    EXPECT_EQ(ended.error->code, SearchStatusReasonCode::Io);
    EXPECT_FALSE(ended.continuous);
    EXPECT_EQ(ended.freshness_phase, SearchFreshnessPhase::Degraded);
}

// The first message comes from the failing check itself. The second is the fallback and starts
// with the volume's root, which is how a reader of the status can tell which loop ended.
INSTANTIATE_TEST_SUITE_P(
    Volume, EndingLoop,
    ::testing::Values(LoopEnd{"not_ntfs", LoopBreak::not_ntfs, "卷文件系统不支持 USN journal"},
                      LoopEnd{"no_writer_lock", LoopBreak::no_writer_lock, "T:\\ continuous reader 意外退出"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refresh while the worker's read is held: whether the refresh caught up a change or only moved the
// journal position, the worker drops the batch it read, takes the refreshed state over, and its next
// batch is made durable and published.
struct RefreshCase {
    const char* name;
    // True adds a file while the read is held; false moves the journal position alone, so the
    // refresh finds no changed name.
    bool creates;
};

class RefreshDuringRead : public WatchedVolume, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshDuringRead, drops_the_batch_and_the_worker_takes_the_refresh_over) {
    const RefreshCase c = GetParam();
    // Atomic because the test thread arms it while the worker's thread consumes it. It stays false
    // during handle_refresh, so a journal query made by the refresh cannot create the file too
    // early.
    std::atomic<bool> inject{false};
    volume->after_call = [&](sys::VolumeControl code) {
        // The file is created from inside the hook because, once the read is released, only the
        // worker's thread may touch the synthetic volume.
        if (code == sys::VolumeControl::query_journal && inject.exchange(false))
            create(0x2000, kTreeRootFrn, u"later.txt");
    };
    // Set before the worker starts, so that the hold is already in place when the worker comes to
    // read.
    volume->blocked_read_call = 1;
    RunningWorker worker(*state, prepare_job());
    // From here until release_blocked_read the worker is parked inside its read, and this thread
    // may change the volume and run the refresh without racing it.
    volume->wait_for_blocked_read();
    if (c.creates) {
        create(0x1000, kTreeRootFrn, u"refreshed.txt");
    } else {
        // Moves the position on by 64 without adding a record.
        volume->journal.next_usn += 64;
    }
    const std::string revision_before = current().live.index_revision;
    auto outcome = handle_refresh(*state);
    ASSERT_TRUE(outcome) << outcome.error();
    // The volume counts as refreshed in both cases, even where no file changed.
    EXPECT_EQ(outcome->refreshed, 1u) << c.name;
    const SnapshotVolume refreshed = current();
    // Unlike an empty batch in the worker, a refresh gives the volume a new revision even if only
    // the position moved. The worker can tell from it that the state it read for is no longer
    // current.
    EXPECT_NE(refreshed.live.index_revision, revision_before) << c.name;
    // Measured while the worker is still held, so these bytes are the refresh's alone and serve as
    // the mark for the two size checks below.
    const uint64_t wal_after_refresh = wal_size();
    EXPECT_EQ(refreshed.live.wal_durable_len, wal_after_refresh) << c.name;
    volume->release_blocked_read();

    EXPECT_TRUE(eventually([&](const SnapshotVolume& v) {
        return v.continuous && v.freshness_phase == SearchFreshnessPhase::Watching;
    })) << c.name;
    // An unchanged size shows that the batch from the held read was dropped: had the worker
    // written it after its release, the log would have grown.
    EXPECT_EQ(wal_size(), wal_after_refresh) << c.name;
    // Armed only after the size check, because the record it causes makes the log grow.
    inject = true;
    EXPECT_TRUE(eventually([&](const SnapshotVolume& v) { return has_file(v, "later.txt"); })) << c.name;
    worker.stop();

    const SnapshotVolume after = current();
    EXPECT_EQ(after.error, std::nullopt) << c.name;
    // Together with the next line this shows that the later batch reached the file and that the
    // published durable length covers all of it.
    EXPECT_GT(wal_size(), wal_after_refresh) << c.name;
    EXPECT_EQ(after.live.wal_durable_len, wal_size()) << c.name;
    EXPECT_EQ(after.live.checkpoint->next_usn, std::to_string(volume->journal.next_usn)) << c.name;
    // The names are expected in name order, not in order of creation: later.txt comes before
    // refreshed.txt although it was created after it.
    const std::vector<std::string> expected = c.creates
                                                  ? std::vector<std::string>{"base.txt", "later.txt", "refreshed.txt"}
                                                  : std::vector<std::string>{"base.txt", "later.txt"};
    EXPECT_EQ(testing::live_file_names(*after.database), expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Volume, RefreshDuringRead,
                         ::testing::Values(RefreshCase{"a_change", true}, RefreshCase{"only_the_position_moved", false}),
                         [](const auto& info) { return std::string(info.param.name); });


struct DueCase {
    const char* name;
    // The new file adds one change to this count. From 49,999 it reaches 50,000 and the batch is
    // due; from 0 it reaches 1 and is only written to the log.
    uint64_t pending_before;
    bool compacts;
};

class CompactionWiring : public WatchedVolume, public ::testing::WithParamInterface<DueCase> {};

TEST_P(CompactionWiring, a_due_batch_compacts_and_one_not_due_only_persists) {
    const DueCase c = GetParam();
    // Copied before the counter is overwritten. The checks below use its revision, generation and
    // overlay, which that write leaves alone.
    const SnapshotVolume before = current();
    {
        // The block ends the write guard before prepare_job takes its own on the same snapshot;
        // holding both on one thread would block.
        WriteGuard snapshot(state->snapshot);
        snapshot->volumes.front().live.pending_changes = c.pending_before;
    }
    create(0x1000, kTreeRootFrn, u"new.txt");
    // Read after create has moved the position and before the worker starts, while this thread may
    // still touch the journal.
    const int64_t next_usn = volume->journal.next_usn;
    RunningWorker worker(*state, prepare_job());
    // The file may be visible before the batch is fully dealt with, so the wait also asks for the
    // Watching phase; stopping earlier could cut off the compaction.
    EXPECT_TRUE(eventually([&](const SnapshotVolume& v) {
        return has_file(v, "new.txt") && v.freshness_phase == SearchFreshnessPhase::Watching;
    })) << c.pending_before;
    worker.stop();

    const SnapshotVolume after = current();
    EXPECT_EQ(after.live.checkpoint->next_usn, std::to_string(next_usn));
    EXPECT_NE(after.live.index_revision, before.live.index_revision);
    {
        ReadGuard snapshot(state->snapshot);
        // The state-wide revision must follow the volume's, or readers that compare only the
        // former would miss the published batch.
        EXPECT_EQ(snapshot->index_revision, after.live.index_revision);
    }
    if (c.compacts) {
        // A compaction replaces everything at once: a new generation, a checkpoint that names it,
        // no pending changes, an empty log and a new base under the overlay. A checkpoint still
        // naming the old generation would not fit the new one.
        EXPECT_NE(after.live.active_generation_id, before.live.active_generation_id);
        EXPECT_EQ(after.live.checkpoint->generation_id, *after.live.active_generation_id);
        EXPECT_EQ(after.live.pending_changes, 0u);
        EXPECT_EQ(after.live.wal_durable_len, 0u);
        EXPECT_EQ(wal_size(), 0u);
        EXPECT_NE(after.live.overlay->base(), before.live.overlay->base());
    } else {
        EXPECT_EQ(after.live.active_generation_id, before.live.active_generation_id);
        // Counted from the injected 0, so the batch contributed exactly one change, the same one
        // that makes the other case due.
        EXPECT_EQ(after.live.pending_changes, 1u);
        EXPECT_GT(wal_size(), 0u);
    }
    EXPECT_EQ(after.error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Volume, CompactionWiring,
                         ::testing::Values(DueCase{"due", 49'999, true}, DueCase{"not_due", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A test volume on drive C whose journal is a directory of scripted batches, as the daemon's end-to-end
// runs use it; the walk numbers the root 1.
class WatchedTestVolume : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before the load so that the first walk finds it; every later list of names
        // starts from this file.
        scratch.write("vol/base.txt", "x");
        std::filesystem::create_directories(testing::fs_path(journal_dir));
        // The environment is set before load_volume_state, so that loading and the later worker
        // and refresh calls work on the scratch directories.
        env.set("_MFT_TEST_PIPE_SUFFIX", "workers-1");
        env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
        env.set("_MFT_TEST_JOURNAL_DIR", journal_dir);
        // A quiet journal is seen at once, so a stop does not wait out the reader's second.
        env.set("_MFT_TEST_JOURNAL_IMMEDIATE_IDLE", "1");
        auto loaded = load_volume_state(root);
        ASSERT_TRUE(loaded) << loaded.error();
        state = testing::daemon_state_with({std::move(*loaded)});
        // Without this entry a worker cannot write to the volume and ends with an error, as the
        // tests with missing locks show.
        state->writer_locks[root] = std::make_shared<VolumeWriterMutex>();
    }

    // The batch at cursor `from`, written whole under its final name.
    void batch(int64_t from, int64_t next, const std::string& records) {
        // The file is named after the cursor it is read at: batch(10, 20, "") writes 10.json with
        // next_usn 20 and no records, and the following batch has to be 20.json.
        const std::string path = journal_dir + "/" + std::to_string(from) + ".json";
        testing::write_file(path + ".tmp", R"({"next_usn":)" + std::to_string(next) + R"(,"records":[)" + records + "]}");
        // The rename puts the finished file in place in one step, so a polling reader cannot pick
        // up half a batch. It also replaces an earlier file of that name, which the bad-batch test
        // relies on.
        std::filesystem::rename(testing::fs_path(path + ".tmp"), testing::fs_path(path));
    }

    // Returns a copy. The guard is a temporary that is released once the copy is made, so tests
    // can keep the result while the worker goes on publishing.
    SnapshotVolume current() { return ReadGuard(state->snapshot)->volumes.front(); }

    // For a volume that can be continued: the job is taken as a ContinuousJob outright, and
    // std::get throws if a rebuild was prepared instead.
    ContinuousJob prepare_job() {
        WriteGuard snapshot(state->snapshot);
        return std::get<ContinuousJob>(*prepare_continuous_job(snapshot->volumes.front()));
    }

    void expect_refresh_to_revive(int64_t next_batch);

    bool eventually(const std::function<bool(const SnapshotVolume&)>& done) {
        return testing::eventually(*state, done);
    }

    // The order of these members matters: journal_dir and root are built from scratch, and
    // scratch, declared first, is destroyed after the state and the environment that refer to it.
    testing::ScratchDir scratch;
    const std::string journal_dir = scratch / "journal";
    const std::string root = testing::on_drive_c(scratch / "vol");
    test::ScopedEnv env;
    std::shared_ptr<DaemonState> state;
};

TEST_F(WatchedTestVolume, publishes_a_scripted_change_and_moves_only_the_checkpoint_for_an_empty_batch) {
    RunningWorker worker(*state, prepare_job());
    EXPECT_TRUE(eventually([](const SnapshotVolume& v) {
        return v.continuous && v.freshness_phase == SearchFreshnessPhase::Watching;
    }));
    // The first cursor is 0, which is why the first batch file of these tests is 0.json.
    EXPECT_EQ(current().live.checkpoint->next_usn, "0");

    batch(0, 10, R"({"frn":100,"parent_frn":1,"name":"new.txt","reason":256,"is_dir":false})");
    EXPECT_TRUE(eventually([](const SnapshotVolume& v) { return v.live.checkpoint->next_usn == "10"; }));
    const SnapshotVolume created = current();
    EXPECT_EQ(testing::live_file_names(*created.database), (std::vector<std::string>{"base.txt", "new.txt"}));
    // One batch sets both times, so a change that was observed and applied carries the same stamp
    // in each.
    EXPECT_EQ(created.last_observed_change_at_unix_ms, created.last_successful_update_at_unix_ms);

    batch(10, 20, "");
    EXPECT_TRUE(eventually([](const SnapshotVolume& v) { return v.live.checkpoint->next_usn == "20"; }));
    worker.stop();
    const SnapshotVolume moved = current();
    // An empty batch leaves the revision and even the database object as they were, yet the log
    // grows, because the new checkpoint has to survive a restart. The one pending change is still
    // that of the first batch.
    EXPECT_EQ(moved.live.index_revision, created.live.index_revision);
    EXPECT_EQ(moved.database, created.database);
    EXPECT_GT(moved.live.wal_durable_len, created.live.wal_durable_len);
    EXPECT_EQ(moved.live.pending_changes, 1u);
    EXPECT_EQ(moved.error, std::nullopt);
}

TEST_F(WatchedTestVolume, a_bad_batch_keeps_its_cause_when_no_background_rebuild_can_follow) {
    RunningWorker worker(*state, prepare_job());
    testing::write_file(journal_dir + "/0.json", "not json");
    // A volume below a drive root has no background rebuild: the bad batch stays the reason shown.
    EXPECT_TRUE(eventually([](const SnapshotVolume& v) { return v.freshness_phase == SearchFreshnessPhase::Degraded; }));
    worker.stop();
    const SnapshotVolume stale = current();
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(stale.error->code, SearchStatusReasonCode::JournalGap) << stale.error->message;
    // The text belongs to a failed attempt at a background rebuild. Finding it here would mean
    // that the attempt had replaced the real cause, the unreadable batch.
    EXPECT_EQ(stale.error->message.find("解析后台重建卷"), std::string::npos) << stale.error->message;
    EXPECT_FALSE(stale.continuous);
}

// After a failure no background rebuild can cure, a REFRESH restores or rebuilds the volume below its drive
// root, and the worker, waiting meanwhile, keeps the replacement current: a later batch is found.
void WatchedTestVolume::expect_refresh_to_revive(int64_t next_batch) {
    // The failure must have been published first; a refresh that came before it would find a
    // healthy volume and prove nothing.
    EXPECT_TRUE(eventually([](const SnapshotVolume& v) { return v.freshness_phase == SearchFreshnessPhase::Degraded; }));
    ::testing::internal::CaptureStderr();
    auto refreshed = handle_refresh(*state);
    // The capture ends before the first ASSERT can leave the function, and the log text is then
    // shown with any failed count.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->refreshed, 1u) << logged;
    EXPECT_EQ(refreshed->failed, 0u) << logged;
    // next_batch must be the cursor at which the refresh left the volume: 10 where it consumed
    // 0.json, 0 where it rebuilt. With 10 this writes 10.json and the checkpoint is expected at
    // 20.
    batch(next_batch, next_batch + 10, R"({"frn":200,"parent_frn":1,"name":"later.txt","reason":256,"is_dir":false})");
    EXPECT_TRUE(eventually([&](const SnapshotVolume& v) {
        return has_file(v, "later.txt") && v.live.checkpoint->next_usn == std::to_string(next_batch + 10) &&
               v.freshness_phase == SearchFreshnessPhase::Watching;
    }));
    EXPECT_EQ(current().error, std::nullopt);
}

TEST_F(WatchedTestVolume, a_refresh_after_a_bad_batch_lets_the_worker_go_on) {
    RunningWorker worker(*state, prepare_job());
    testing::write_file(journal_dir + "/0.json", "not json");
    // Waits until the bad file has been read and reported; replacing it sooner could let the
    // worker read the good batch and never fail.
    ASSERT_TRUE(eventually([](const SnapshotVolume& v) { return v.error.has_value(); }));
    // The journal holds a readable batch there now, which the refresh catches up.
    batch(0, 10, R"({"frn":100,"parent_frn":1,"name":"new.txt","reason":256,"is_dir":false})");
    expect_refresh_to_revive(10);
    EXPECT_TRUE(has_file(current(), "new.txt"));
}

TEST_F(WatchedTestVolume, a_refresh_rebuilds_a_volume_its_restore_cannot_continue_and_the_worker_goes_on) {
    // The store's active generation has no checkpoint: a restore serves it with a reason that asks for a
    // rebuild, which no background rebuild gives a root below its drive root.
    ASSERT_NO_FATAL_FAILURE(testing::commit_walk(root, 'C', "g-unchecked", std::nullopt));
    // Loads again to get the volume as a restart would see it, with the new active generation and
    // the reason attached, and then puts it in place of the one SetUp loaded.
    auto loaded = load_volume_state(root);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->error);
    ASSERT_EQ(loaded->error->code, SearchStatusReasonCode::CheckpointInvalid);
    ASSERT_EQ(ReadGuard(state->snapshot)->volumes.size(), 1u);
    WriteGuard(state->snapshot)->volumes.front() = std::move(*loaded);
    std::vector<VolumeWorkerJob> jobs = prepare_worker_jobs(WriteGuard(state->snapshot)->volumes);
    ASSERT_EQ(jobs.size(), 1u);
    // The restored error turns the job into a rebuild, so the worker starts on the path that
    // cannot succeed for this root.
    ASSERT_TRUE(std::holds_alternative<RebuildJob>(jobs.front()));
    RunningWorker worker(*state, std::move(jobs.front()));
    expect_refresh_to_revive(0);
    EXPECT_NE(current().live.active_generation_id, "g-unchecked");
}

// Refreshes coming one after another replace the volume before its worker publishes a batch, so the worker
// never gets to ask whether compaction is due: a refresh whose restored log is due compacts it, and the
// worker goes on over the new generation. A log not yet due is only restored.
class RefreshCompaction : public WatchedTestVolume, public ::testing::WithParamInterface<bool> {};

TEST_P(RefreshCompaction, a_refresh_of_a_due_log_compacts_and_the_worker_goes_on_over_the_new_generation) {
    const bool due = GetParam();
    // A copy of the id, because the refresh below may replace it.
    const std::string generation_before = *current().live.active_generation_id;
    RunningWorker worker(*state, prepare_job());
    batch(0, 10, R"({"frn":100,"parent_frn":1,"name":"new.txt","reason":256,"is_dir":false})");
    // The log has to hold this change before the refresh, since the pending count of 0 or 1 and
    // the state of the log file below depend on it.
    ASSERT_TRUE(eventually([](const SnapshotVolume& v) { return v.live.checkpoint->next_usn == "10"; }));
    const std::string store_dir = GenerationStore(daemon_volume_cache_path('C').string()).dir();
    const std::string state_file = sys::join_path(store_dir, kWalStateFileName);
    if (due) {
        // The log's period began long enough ago; the quiet worker does not write its state meanwhile.
        auto logged = json::read_json(state_file, read_wal_state);
        ASSERT_TRUE(logged) << logged.error();
        // Only the start time is moved back; the other fields are written back as read, so the
        // state still describes the same log.
        logged->created_at_unix_secs = unix_now_secs() - 1000;
        ASSERT_TRUE(write_wal_state(store_dir, *logged));
    }

    auto refreshed = handle_refresh(*state);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->refreshed, 1u);
    EXPECT_EQ(refreshed->failed, 0u);
    const SnapshotVolume after_refresh = current();
    const std::string& generation = *after_refresh.live.active_generation_id;
    // Each check is tied to due: a due log gives a new generation, no pending change and an empty
    // file; otherwise the generation, the one change and the log's bytes all stay.
    EXPECT_EQ(generation != generation_before, due);
    EXPECT_EQ(after_refresh.live.checkpoint->generation_id, generation);
    EXPECT_EQ(after_refresh.live.pending_changes, due ? 0u : 1u);
    const auto log = sys::read_file(sys::join_path(store_dir, kWalFileName));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->empty(), due);
    EXPECT_TRUE(has_file(after_refresh, "new.txt"));

    // Cursor 10 is valid in both cases, because compaction carries the checkpoint's position over
    // to the new generation.
    batch(10, 20, R"({"frn":200,"parent_frn":1,"name":"later.txt","reason":256,"is_dir":false})");
    EXPECT_TRUE(eventually([](const SnapshotVolume& v) {
        return has_file(v, "later.txt") && v.live.checkpoint->next_usn == "20" &&
               v.freshness_phase == SearchFreshnessPhase::Watching;
    }));
    worker.stop();
    const SnapshotVolume later = current();
    EXPECT_EQ(later.error, std::nullopt);
    EXPECT_EQ(later.live.active_generation_id, generation);
    // Reads the volume back from disk after the worker has stopped. The three names show that the
    // generation and the log together hold the compacted or restored change as well as the later
    // one.
    auto restored = load_volume_state(root);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->live.active_generation_id, generation);
    EXPECT_EQ(testing::live_file_names(*restored->database), (std::vector<std::string>{"base.txt", "later.txt", "new.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Volume, RefreshCompaction, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "due" : "not_due"); });

TEST(VolumeWorkers, runs_every_job_on_its_own_thread_until_joined) {
    auto state = testing::daemon_state_with(
        {testing::volume_with_files("C:\\", 'C', {"c.txt"}), testing::volume_with_files("D:\\", 'D', {"d.txt"})});
    // Never set to true, so join returns only because each job ends by itself.
    auto stop = std::make_shared<const StopFlag>(false);
    // Without writer locks both rebuilds fail at once and record why.
    VolumeWorkers workers = start_volume_workers(state, {RebuildJob{"C:\\"}, RebuildJob{"D:\\"}}, stop);
    EXPECT_EQ(workers.size(), 2u);
    workers.join();
    ReadGuard snapshot(state->snapshot);
    // Each message carries its own volume's root, so two jobs that worked on the same volume, or
    // one that never ran, would be noticed.
    for (const SnapshotVolume& volume : snapshot->volumes) {
        ASSERT_TRUE(volume.error.has_value()) << volume.root;
        EXPECT_EQ(volume.error->message, "daemon 缺少卷 writer lock: " + volume.root);
        EXPECT_EQ(volume.freshness_phase, SearchFreshnessPhase::Degraded);
    }
}

}  // namespace
}  // namespace norvex
