/*
 * Checks how a volume's index is brought back from disk: restore_continuous_index loads a stored
 * generation, replays the change log written since, catches up from the volume's journal and adds
 * what it read to the log. Each step starts at the checkpoint the one before it reached, so the
 * tests compare checkpoints, log state, printed lines and live file names together. Some failures
 * still serve an index with an error beside it, others give no index. RestoreTestVolume scripts
 * the journal with files named after cursors, while RestoreNtfsVolume reads the journal of a
 * synthetic volume.
 */
#include "live/restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <tuple>

#include "live/compaction.hpp"
#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "sys/json_file.hpp"
#include "store/store_files.hpp"
#include "support/interruption.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/walk_generation.hpp"
#include "support/mapped_ntfs_volume.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "volume/journal.hpp"
#include "volume/journal_changes.hpp"
#include "volume/scripted_journal.hpp"
#include "volume/walk_fallback.hpp"

namespace norvex {
namespace {

using testing::commit_walk;
using testing::ScratchDir;

// The walk numbers the root 1; journal records create their entries under it with numbers of their own.
constexpr uint64_t kRootFrn = 1;

struct Restore {
    Result<RestoredContinuousIndex, VolumeError> result;
    std::string printed;
};

// The capture spans just the restore call. GoogleTest allows one capture of standard output at a
// time, so it has to be ended here before another run can start one.
Restore run_restore(std::string_view root, char drive) {
    ::testing::internal::CaptureStdout();
    auto result = restore_continuous_index(root, drive);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
}

// A test volume on drive C: a scratch directory with a scripted journal.
class RestoreTestVolume : public ::testing::Test {
protected:
    // Points the cache and the journal at this test's scratch directory; the helpers below and the
    // restore find their files through these variables.
    void SetUp() override {
        std::filesystem::create_directories(scratch / "vol");
        std::filesystem::create_directories(journal_dir);
        env.set("_MFT_TEST_PIPE_SUFFIX", "ab-1");
        env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
        env.set("_MFT_TEST_JOURNAL_DIR", journal_dir);
        env.set("_MFT_TEST_JOURNAL_IMMEDIATE_IDLE", std::nullopt);
        // The one file the walk finds, so base.txt in an expected list stands for the generation
        // itself.
        scratch.write("vol/base.txt", "x");
    }

    // Volume and journal id are fixed, so a comparison with at(n) checks that these were kept as
    // well as the position and the generation id.
    VolumeIndexCheckpoint at(int64_t usn, std::string_view id = "g-1") const {
        return to_checkpoint({"NTFS:TEST-AB-1", kTestJournalId, usn}, id);
    }

    // Generation g-1 at 0 and a log of one batch up to 5 whose durable length cuts its record short.
    void log_a_torn_record() {
        commit_walk(root, 'C', "g-1", at(0));
        const std::vector<UsnChange> changes{UsnChange{UsnChange::Create{100, kRootFrn, SmallText("logged.txt"), false}}};
        auto length = persist_change_batch(store_dir(), "g-1", at(0), changes, at(5));
        ASSERT_TRUE(length) << length.error();
        // The state claims one byte less than the log holds, so the file is whole but its durable
        // part ends inside the record. The state still names checkpoint 5, which a restore must
        // not take over without the record's change.
        ASSERT_TRUE(write_wal_state(store_dir(), WalState{"g-1", *length - 1, at(5), 1}));
    }

    // Built anew on each call, because the cache path follows _MFT_TEST_CACHE_ROOT and the
    // compaction test changes that between runs.
    GenerationStore store() const { return GenerationStore(daemon_volume_cache_path('C').string()); }
    std::string store_dir() const { return store().dir(); }

    // An unreadable state marks the test as failed and gives a default one, so callers can compare
    // its fields without a check of their own.
    WalState wal_state() const {
        auto state = json::read_json(sys::join_path(store_dir(), kWalStateFileName), read_wal_state);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : WalState{};
    }

    // The batch at cursor from: one record per (frn, name, reason), then the cursor next.
    void journal(int64_t from, int64_t next, const std::vector<std::tuple<uint64_t, std::string, uint32_t>>& records) {
        // Names go into the text without escaping, so they must not contain quotes or backslashes.
        // Each record is a file directly under the root.
        std::string json = R"({"next_usn":)" + std::to_string(next) + R"(,"records":[)";
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& [frn, name, reason] = records[i];
            json += (i ? "," : "") + std::string(R"({"frn":)") + std::to_string(frn) + R"(,"parent_frn":)" +
                    std::to_string(kRootFrn) + R"(,"name":")" + name + R"(","reason":)" + std::to_string(reason) +
                    R"(,"is_dir":false})";
        }
        // The file name is the cursor it is read from: journal(0, 5, ...) and journal(5, 9, ...)
        // form the chain 0, 5, 9, and a missing 9.json means there is nothing newer.
        const std::string path = journal_dir + "/" + std::to_string(from) + ".json";
        // Written under another name and then renamed, so a reader finds either no batch or a
        // complete one.
        testing::write_file(path + ".tmp", json + "]}");
        std::filesystem::rename(path + ".tmp", path);
    }

    // Has to be declared before journal_dir and root, whose initialisers use it.
    ScratchDir scratch;
    std::string journal_dir = scratch / "journal";
    std::string root = testing::on_drive_c(scratch / "vol");
    test::ScopedEnv env;
};

// Two restores in a row: the first reads the journal and writes the log, the second gets the same
// index from the log alone.
TEST_F(RestoreTestVolume, catches_up_after_a_build_then_replays_the_log_and_is_up_to_date) {
    commit_walk(root, 'C', "g-1", at(0));
    journal(0, 10, {{100, "new.txt", kReasonFileCreate}});

    auto first = run_restore(root, 'C');
    ASSERT_TRUE(first.result) << first.result.error().message;
    EXPECT_EQ(first.printed, "C: 重放 0 条 WAL 变更并补齐 1 条 journal 变更\n");
    EXPECT_EQ(first.result->error, std::nullopt);
    EXPECT_EQ(first.result->metadata.checkpoint, at(10));
    EXPECT_EQ(first.result->journal_changes, 1u);
    // Pending changes are in the log but not yet in the generation; journal changes were read in
    // this run. The first restore has 1 of both, while the second reads none and still has 1
    // pending.
    EXPECT_EQ(first.result->pending_changes, 1u);
    EXPECT_GT(first.result->wal_durable_len, 0u);
    EXPECT_EQ(testing::live_file_names(*first.result->overlay), (std::vector<std::string>{"base.txt", "new.txt"}));

    // Kept to show that a restore with nothing to catch up leaves the log byte for byte as it was.
    const std::string log_before = *sys::read_file(sys::join_path(store_dir(), kWalFileName));
    auto second = run_restore(root, 'C');
    ASSERT_TRUE(second.result) << second.result.error().message;
    EXPECT_EQ(second.printed, "C: cache/WAL checkpoint 已是最新\n");
    EXPECT_EQ(second.result->error, std::nullopt);
    EXPECT_EQ(second.result->metadata.checkpoint, at(10));
    EXPECT_EQ(second.result->journal_changes, 0u);
    EXPECT_EQ(second.result->pending_changes, 1u);
    EXPECT_EQ(second.result->wal_durable_len, first.result->wal_durable_len);
    EXPECT_EQ(second.result->overlay_started_at_unix_secs, first.result->overlay_started_at_unix_secs);
    EXPECT_EQ(testing::live_file_names(*second.result->overlay), (std::vector<std::string>{"base.txt", "new.txt"}));
    EXPECT_EQ(*sys::read_file(sys::join_path(store_dir(), kWalFileName)), log_before);

    // Both results are moved from here, so the checks on them have to come before.
    const VolumeState caught_up = VolumeState::from_continuous_index(root, 'C', std::move(*first.result));
    const VolumeState current = VolumeState::from_continuous_index(root, 'C', std::move(*second.result));
    // The first restore applied a journal change, so observation and update share one time. The
    // second saw none and leaves the observation empty, although it replayed a change from the
    // log.
    EXPECT_EQ(caught_up.last_observed_change_at_unix_ms, caught_up.last_successful_update_at_unix_ms);
    EXPECT_EQ(current.last_observed_change_at_unix_ms, std::nullopt);
    EXPECT_NE(caught_up.live.index_revision, current.live.index_revision);
    // Searches and later batches have to work on the same object, so the pointers are compared,
    // not the contents.
    EXPECT_EQ(current.database, std::static_pointer_cast<const SearchDatabase>(current.live.overlay));
    EXPECT_EQ(current.live.active_generation_id, "g-1");
    EXPECT_EQ(current.live.checkpoint, at(10));
    EXPECT_EQ(current.live.pending_changes, 1u);
    EXPECT_EQ(current.drive, 'C');
}

// The position has to move on even when the records give no change to apply; otherwise the same
// records would be read again at the next restore.
TEST_F(RestoreTestVolume, records_without_changes_still_persist_the_new_checkpoint) {
    commit_walk(root, 'C', "g-1", at(0));
    // An old name whose new name never comes is held back, not applied.
    journal(0, 7, {{100, "base.txt", kReasonRenameOldName}});

    auto restored = run_restore(root, 'C');
    ASSERT_TRUE(restored.result) << restored.result.error().message;
    EXPECT_EQ(restored.printed, "C: 重放 0 条 WAL 变更并补齐 0 条 journal 变更\n");
    EXPECT_EQ(restored.result->metadata.checkpoint, at(7));
    // Reads the log directly from the generation's checkpoint: an entry without changes must carry
    // the position from 0 to 7.
    auto replay = replay_wal(store_dir(), "g-1", at(0));
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_TRUE(replay->changes.empty());
    EXPECT_EQ(replay->checkpoint, at(7));
}

TEST_F(RestoreTestVolume, a_generation_without_checkpoint_is_served_without_reading_the_log) {
    commit_walk(root, 'C', "g-1", std::nullopt);
    // If the restore read the log state, this text would fail to parse. The expected error names
    // the missing checkpoint alone.
    scratch.write("cache/C.cache.generations/" + std::string(kWalStateFileName), "not json");

    auto restored = run_restore(root, 'C');
    ASSERT_TRUE(restored.result) << restored.result.error().message;
    EXPECT_EQ(restored.printed, "C: 从 mmap cache 恢复 generation g-1\n");
    EXPECT_EQ(restored.result->error, (VolumeError{"C: generation g-1 缺少 continuous checkpoint，等待后台重建", true,
                                                   SearchStatusReasonCode::CheckpointInvalid}));
    EXPECT_EQ(restored.result->pending_changes, 0u);
    EXPECT_EQ(testing::live_file_names(*restored.result->overlay), (std::vector<std::string>{"base.txt"}));
}

// The logged record is cut short, but the journal still goes back to the generation's checkpoint,
// so nothing is lost: the catch-up starts again at 0 and passes 5 on its way to 9.
TEST_F(RestoreTestVolume, a_torn_record_is_caught_up_from_the_generation_while_the_journal_reaches_it) {
    ASSERT_NO_FATAL_FAILURE(log_a_torn_record());
    // The journal still holds the logged batch, and one more.
    journal(0, 5, {{100, "logged.txt", kReasonFileCreate}});
    journal(5, 9, {{101, "later.txt", kReasonFileCreate}});

    auto restored = run_restore(root, 'C');
    ASSERT_TRUE(restored.result) << restored.result.error().message;
    // None of the log counts as replayed once its record is given up, so logged.txt and later.txt
    // both count as journal changes.
    EXPECT_EQ(restored.printed,
              "C: WAL 恢复失败，从 generation checkpoint 重新补齐 journal: durable WAL record payload 不完整\n"
              "C: 重放 0 条 WAL 变更并补齐 2 条 journal 变更\n");
    EXPECT_EQ(restored.result->error, std::nullopt);
    EXPECT_EQ(restored.result->metadata.checkpoint, at(9));
    EXPECT_EQ(testing::live_file_names(*restored.result->overlay),
              (std::vector<std::string>{"base.txt", "later.txt", "logged.txt"}));
    // The log was started again from the generation and holds the catch-up, so the next restore replays it.
    auto again = run_restore(root, 'C');
    ASSERT_TRUE(again.result) << again.result.error().message;
    EXPECT_EQ(again.printed, "C: cache/WAL checkpoint 已是最新\n");
    EXPECT_EQ(again.result->pending_changes, 2u);
}

// With 0.json unreadable the journal cannot make up for the log, so the generation is all that can
// be served.
TEST_F(RestoreTestVolume, a_torn_record_serves_the_generation_alone_once_the_journal_no_longer_reaches_it) {
    ASSERT_NO_FATAL_FAILURE(log_a_torn_record());
    const std::string state_before = *sys::read_file(sys::join_path(store_dir(), kWalStateFileName));
    testing::write_file(journal_dir + "/0.json", "{broken");

    auto restored = run_restore(root, 'C');
    ASSERT_TRUE(restored.result) << restored.result.error().message;
    EXPECT_EQ(restored.printed, "");
    // The error names the failure of the log, not that of the journal tried after it.
    EXPECT_EQ(restored.result->error,
              (VolumeError{"C: WAL 恢复失败，继续使用可信 mmap generation: durable WAL record payload 不完整", true,
                           SearchStatusReasonCode::CorruptState}));
    EXPECT_EQ(restored.result->metadata.checkpoint, at(0));
    // Length 0 and checkpoint 0 belong together: no part of the log is in the served index. The
    // state on disk is still left as it was, which the last check compares.
    EXPECT_EQ(restored.result->wal_durable_len, 0u);
    EXPECT_EQ(testing::live_file_names(*restored.result->overlay), (std::vector<std::string>{"base.txt"}));
    EXPECT_EQ(*sys::read_file(sys::join_path(store_dir(), kWalStateFileName)), state_before);
}

// The log is good up to 5 and the failure comes after it, so the restore keeps the replayed file
// and stays at 5 instead of falling back to the generation.
TEST_F(RestoreTestVolume, a_journal_failure_keeps_the_replayed_changes) {
    commit_walk(root, 'C', "g-1", at(0));
    const std::vector<UsnChange> changes{UsnChange{UsnChange::Create{100, kRootFrn, SmallText("logged.txt"), false}}};
    auto length = persist_change_batch(store_dir(), "g-1", at(0), changes, at(5));
    ASSERT_TRUE(length) << length.error();
    // The break is at cursor 5, where the catch-up starts after the replay.
    testing::write_file(journal_dir + "/5.json", "{broken");

    auto restored = run_restore(root, 'C');
    ASSERT_TRUE(restored.result) << restored.result.error().message;
    ASSERT_TRUE(restored.result->error);
    // The rest of the message carries the detail of the journal failure, so just its opening is
    // fixed here.
    EXPECT_TRUE(restored.result->error->message.starts_with("C: checkpoint 无法继续，等待后台重建: "))
        << restored.result->error->message;
    EXPECT_EQ(restored.result->error->code, SearchStatusReasonCode::JournalGap);
    EXPECT_EQ(restored.result->pending_changes, 1u);
    EXPECT_EQ(restored.result->wal_durable_len, *length);
    EXPECT_EQ(restored.result->metadata.checkpoint, at(5));
    EXPECT_EQ(testing::live_file_names(*restored.result->overlay), (std::vector<std::string>{"base.txt", "logged.txt"}));
}

// A compaction of the logged batch, interrupted anywhere, the stop between its manifest switch and its log
// reset included: whether the journal moved since or not, the restore serves every batch without an error
// (which would rebuild the volume), and the log stands where the served generation does.
TEST_F(RestoreTestVolume, a_compaction_interrupted_anywhere_restores_every_batch_and_resets_the_log) {
    const std::vector<UsnChange> logged{UsnChange{UsnChange::Create{100, kRootFrn, SmallText("logged.txt"), false}}};
    commit_walk(root, 'C', "g-1", at(0));
    ASSERT_TRUE(persist_change_batch(store_dir(), "g-1", at(0), logged, at(5)));
    // Rebuilds by hand the live state a compaction works on: the mapped generation with the logged
    // change applied, standing at checkpoint 5.
    auto loaded = store().load_latest_mapped(current_compatibility(), *cache_identity_for_volume(root));
    ASSERT_TRUE(loaded) << loaded.error();
    auto overlay = std::make_shared<const ContinuousOverlay>(loaded->database)->apply_changes(logged);
    ASSERT_TRUE(overlay) << overlay.error();
    const LiveVolume volume{"r-1", "g-1", at(5), *overlay, 1, 0, 0};
    const std::string prepared = scratch / "cache";
    // The journal as the compaction left it, and moved on by one batch.
    const std::string moved_journal = scratch / "moved";
    std::filesystem::create_directories(moved_journal);
    // Starts at 5, the position of both the old generation with its log and the compacted one, so
    // the same file serves a restore from either.
    testing::write_file(moved_journal + "/5.json",
                        R"({"next_usn":9,"records":[{"frn":101,"parent_frn":1,"name":"later.txt","reason":256,"is_dir":false}]})");

    // Each run compacts a copy of the prepared cache, so that only the compaction's own syncs are paid for.
    const std::string caches = scratch / "caches";
    std::filesystem::create_directories(caches);
    std::set<testing::Interruption::Kind> stopped_in_window;
    testing::interrupt_anywhere(
        {caches, caches},
        [&](const testing::Interruption& run) {
            // The compaction finds its store through this variable, so it has to name the run's
            // own copy before the compaction starts.
            env.set("_MFT_TEST_CACHE_ROOT", caches + "/" + run.name());
            std::filesystem::copy(prepared, caches + "/" + run.name(), std::filesystem::copy_options::recursive);
        },
        [&](int&) { return write_compacted_generation(root, 'C', volume).ok(); },
        [&](const testing::Interruption& run) {
            // A new active generation while the log still belongs to g-1 means that the stop fell
            // after the manifest switch and before the log reset.
            if (store().active_generation_id() != "g-1" && wal_state().generation_id == "g-1")
                stopped_in_window.insert(run.kind);
            // A restore writes to the cache, so the interrupted state is copied first and both
            // journal variants start from the same files.
            const std::string interrupted = caches + "/" + run.name();
            std::filesystem::copy(interrupted, interrupted + "-moved", std::filesystem::copy_options::recursive);
            for (bool moved : {false, true}) {
                SCOPED_TRACE(moved ? "journal moved" : "journal still");
                env.set("_MFT_TEST_CACHE_ROOT", moved ? interrupted + "-moved" : interrupted);
                env.set("_MFT_TEST_JOURNAL_DIR", moved ? moved_journal : journal_dir);
                auto restored = run_restore(root, 'C');
                ASSERT_TRUE(restored.result) << restored.result.error().message;
                EXPECT_EQ(restored.result->error, std::nullopt);
                const std::vector<std::string> names = moved ? std::vector<std::string>{"base.txt", "later.txt", "logged.txt"}
                                                             : std::vector<std::string>{"base.txt", "logged.txt"};
                EXPECT_EQ(testing::live_file_names(*restored.result->overlay), names);
                // Either generation may be served, depending on where the stop fell. The
                // checkpoint carries that generation's id, but the position is the same for both:
                // 5 with the journal still, 9 with it moved.
                const GenerationMetadata& served = restored.result->metadata;
                const WalState state = wal_state();
                EXPECT_EQ(state.generation_id, served.generation_id);
                EXPECT_EQ(state.checkpoint, served.checkpoint);
                EXPECT_EQ(served.checkpoint, at(moved ? 9 : 5, served.generation_id));
            }
        });
    // A closure is killed only where a fork copies the test (POSIX); power cuts run everywhere.
#ifdef _WIN32
    const std::set<testing::Interruption::Kind> kinds{testing::Interruption::Kind::power_lost};
#else
    const std::set<testing::Interruption::Kind> kinds{testing::Interruption::Kind::killed,
                                                      testing::Interruption::Kind::power_lost};
#endif
    // Without this check the test could pass although no run had stopped in the window it is
    // about.
    EXPECT_EQ(stopped_in_window, kinds) << "not every kind of interruption fell between the switch and the reset";
}

// The log belongs to g-1 while g-3 is served, and the moved journal brings a change that has to be
// logged. Adding it would mix two generations in one log, so the restore fails instead.
TEST_F(RestoreTestVolume, a_log_of_a_generation_other_than_the_active_one_fails_once_the_journal_moved) {
    commit_walk(root, 'C', "g-1", at(0));
    auto identity = cache_identity_for_volume(root);
    ASSERT_TRUE(identity);
    auto db = walk_volume_and_build_db(root, {});
    ASSERT_TRUE(db);
    // Committed through the store directly, which leaves the log and its state with g-1.
    ASSERT_TRUE(store().commit_with_fault(*db, {"g-3", current_compatibility(), *identity, at(0, "g-3"), 200, {}, 0}));
    // The manifest names a generation that cannot be loaded, and cannot be repaired to name g-3 either:
    // g-3 is served without being the active generation.
    scratch.write("cache/C.cache.generations/" + std::string(kManifestFileName), R"({"active_generation_id":"g-gone"})");
    // A returned text makes the file operation fail with it, and nullopt lets it through. Just the
    // rename onto the manifest is blocked; the log stays writable, so the error comes from the
    // mismatch of generations.
    sys::ScopedFaultHook no_repair([](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::rename && site.path.ends_with(kManifestFileName)) return "boom";
        return std::nullopt;
    });
    journal(0, 4, {{100, "new.txt", kReasonFileCreate}});

    auto restored = run_restore(root, 'C');
    ASSERT_FALSE(restored.result);
    EXPECT_EQ(restored.result.error(), reason_code_for_error("WAL generation 与当前 writer 不匹配"));
    EXPECT_EQ(wal_state().generation_id, "g-1");
}

// These failures give no index at all, unlike the journal failures above, which serve one with an
// error beside it.
TEST_F(RestoreTestVolume, changes_that_cannot_be_applied_or_persisted_fail_the_restore) {
    // One file under two names, then a rename whose old half was not seen: it cannot tell which it moves.
    const std::vector<std::tuple<uint64_t, std::string, uint32_t>> ambiguous{
        {100, "a.txt", kReasonFileCreate}, {100, "link.txt", kReasonFileCreate}, {100, "b.txt", kReasonRenameNewName}};
    // Nothing follows name= because the rename carries no old name.
    const std::string unplaceable = "rename source 无法唯一定位: frn=100, name=";
    const std::string full = "No space left on device (os error 28)";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // The same ambiguity arrives once through the log and once through the journal. The third case
    // can be applied and fails when it is written.
    const Case cases[] = {
        {"replayed from the log",
         [&] {
             const std::vector<UsnChange> logged{
                 UsnChange{UsnChange::Create{100, kRootFrn, SmallText("a.txt"), false}},
                 UsnChange{UsnChange::Create{100, kRootFrn, SmallText("link.txt"), false}},
                 UsnChange{UsnChange::Rename{100, 0, SmallText(""), kRootFrn, SmallText("b.txt"), false}}};
             ASSERT_TRUE(persist_change_batch(store_dir(), "g-1", at(0), logged, at(5)));
         },
         unplaceable},
        {"caught up from the journal", [&] { journal(0, 5, ambiguous); }, unplaceable},
        {"persisted", [&] { journal(0, 5, {{100, "new.txt", kReasonFileCreate}}); }, "写入 WAL record 失败: " + full},
    };
    // The cases share one scratch directory, so cache and journal are cleared and the generation
    // is committed again; otherwise a log or batch of one case would reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)sys::remove_tree(scratch / "cache");
        (void)sys::remove_tree(journal_dir);
        std::filesystem::create_directories(journal_dir);
        commit_walk(root, 'C', "g-1", at(0));
        // Has to run before the hook is set, since the first case writes the very log that the
        // hook then blocks.
        c.arrange();
        // Active in all three cases. The journal case still reports the rename and not the full
        // disk, which shows that changes are applied before they are written to the log.
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            if (site.op == sys::FileOp::write && site.path.ends_with(kWalFileName)) return full;
            return std::nullopt;
        });
        auto restored = run_restore(root, 'C');
        ASSERT_FALSE(restored.result);
        EXPECT_EQ(restored.result.error(), reason_code_for_error(c.error));
    }
}

TEST_F(RestoreTestVolume, no_generation_is_an_error) {
    auto restored = run_restore(root, 'C');
    ASSERT_FALSE(restored.result);
    // Compares the error with the classification of its own message, which ties the reason to the
    // text without fixing the wording.
    EXPECT_EQ(restored.result.error(), reason_code_for_error(restored.result.error().message));
    EXPECT_EQ(restored.printed, "");
}

// Through the synthetic volume: numbers as the walk gives them.
class RestoreNtfsVolume : public testing::MappedNtfsVolume {
protected:
    // Takes the journal id from the synthetic volume, so a checkpoint made here matches that
    // volume until a test changes one side.
    VolumeIndexCheckpoint at(int64_t usn) const {
        return to_checkpoint({"NTFS:1234ABCD", volume->journal.journal_id, usn}, "g-1");
    }
    void create(uint64_t frn, std::u16string name) { MappedNtfsVolume::create(frn, kRootFrn, std::move(name)); }
};

// Records can arrive between asking for the journal's end and reading up to it, and the checkpoint
// has to follow what was read. Read twice, the rename would look for a.txt when number 100 has the
// names b.txt and link.txt, and could not choose.
TEST_F(RestoreNtfsVolume, records_read_past_the_queried_usn_are_applied_once_and_checkpointed) {
    commit_walk("T:\\", 'T', "g-1", at(volume->journal.next_usn));
    // One file with two names (a hard link), then, written after the restore's query, a rename of one of
    // them: read a second time, that rename could no longer tell its source apart.
    create(100, u"a.txt");
    create(100, u"link.txt");
    // Limits the addition to the first query; a later one would otherwise append the rename again.
    bool appended = false;
    // Runs after the control call, so the end reported by the query lies before the two records
    // appended here.
    volume->after_call = [&](sys::VolumeControl code) {
        if (code != sys::VolumeControl::query_journal || appended) return;
        appended = true;
        volume->append_journal_record({100, kRootFrn, u"a.txt", kReasonRenameOldName, 0, testing::RecordDamage::none, 0});
        volume->append_journal_record({100, kRootFrn, u"b.txt", kReasonRenameNewName, 0, testing::RecordDamage::none, 0});
    };
    const std::vector<std::string> renamed{"b.txt", "base.txt", "link.txt"};

    auto first = run_restore("T:\\", 'T');
    ASSERT_TRUE(first.result) << first.result.error().message;
    EXPECT_EQ(first.result->error, std::nullopt);
    // Four records give three changes: two creates, and one rename joined from its old and new
    // halves.
    EXPECT_EQ(first.printed, "T: 重放 0 条 WAL 变更并补齐 3 条 journal 变更\n");
    // next_usn now lies past the appended records, so a checkpoint that stopped at the queried end
    // would fail here.
    EXPECT_EQ(first.result->metadata.checkpoint, at(volume->journal.next_usn));
    EXPECT_EQ(testing::live_file_names(*first.result->overlay), renamed);

    auto unchanged = run_restore("T:\\", 'T');
    ASSERT_TRUE(unchanged.result) << unchanged.result.error().message;
    EXPECT_EQ(unchanged.printed, "T: cache/WAL checkpoint 已是最新\n");
    EXPECT_EQ(unchanged.result->pending_changes, 3u);
    EXPECT_EQ(testing::live_file_names(*unchanged.result->overlay), renamed);

    // With one more file, the next restore has to replay the 3 logged changes, the rename among
    // them, and then read 1 new change on top.
    create(101, u"later.txt");
    auto next = run_restore("T:\\", 'T');
    ASSERT_TRUE(next.result) << next.result.error().message;
    EXPECT_EQ(next.result->error, std::nullopt);
    EXPECT_EQ(next.printed, "T: 重放 3 条 WAL 变更并补齐 1 条 journal 变更\n");
    EXPECT_EQ(testing::live_file_names(*next.result->overlay),
              (std::vector<std::string>{"b.txt", "base.txt", "later.txt", "link.txt"}));
}

// Each condition stops the catch-up before a change is read. The generation is then served alone,
// with the reason beside it and the log files unchanged.
TEST_F(RestoreNtfsVolume, journal_conditions_degrade_with_their_reason_and_keep_the_log) {
    using Change = std::function<void(testing::SyntheticVolume&, VolumeIndexCheckpoint&)>;
    struct Case {
        const char* name;
        std::string root;
        Change change;  // of the volume, or of the generation's checkpoint before it is committed
        std::string message;
        SearchStatusReasonCode reason;
    };
    const std::string degraded = "T: checkpoint 无法继续，等待后台重建: ";
    // A case that gives just the common opening leaves the detail open and relies on the reason
    // code. The access case gives no text, because its message is checked through the printed
    // line.
    const std::vector<Case> cases{
        {"journal id changed", "T:\\",
         [](testing::SyntheticVolume& v, VolumeIndexCheckpoint& c) {
             // Goes through to_checkpoint to get an id one higher than the volume's in the form a
             // checkpoint stores.
             c.journal_id = to_checkpoint({c.volume_identity, v.journal.journal_id + 1, 0}, "g-1").journal_id;
         },
         degraded + "USN journal ID 已变化", SearchStatusReasonCode::JournalGap},
        {"another volume", "T:\\", [](testing::SyntheticVolume&, VolumeIndexCheckpoint& c) { c.volume_identity = "NTFS:00000001"; },
         degraded, SearchStatusReasonCode::VolumeChanged},
        {"another format", "T:\\", [](testing::SyntheticVolume&, VolumeIndexCheckpoint& c) { c.index_format_version += 1; },
         degraded, SearchStatusReasonCode::CheckpointInvalid},
        {"directory root", "T:\\sub", [](testing::SyntheticVolume&, VolumeIndexCheckpoint&) {},
         degraded + "USN 增量同步只适用于完整卷根路径", SearchStatusReasonCode::Io},
        {"access denied", "T:\\", [](testing::SyntheticVolume& v, VolumeIndexCheckpoint&) { v.open_error = sys::kWin32AccessDenied; },
         "", SearchStatusReasonCode::Permission},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)sys::remove_tree(scratch / "appdata");
        // Clears the refusal that a case may have set, so the order of the cases does not matter.
        volume->open_error = 0;
        VolumeIndexCheckpoint checkpoint = at(volume->journal.next_usn);
        // Has to run before the commit, which stores the checkpoint that some of the cases alter.
        c.change(*volume, checkpoint);
        commit_walk(c.root, 'T', "g-1", checkpoint);
        // Lies past the checkpoint, so a catch-up that went ahead would bring unseen.txt into the
        // names checked below.
        create(200, u"unseen.txt");
        const std::string store = GenerationStore(daemon_volume_cache_path('T').string()).dir();
        // Joins the log and its state into one string, so a single comparison covers both files.
        const auto log_files = [&] {
            return *sys::read_file(sys::join_path(store, kWalFileName)) + "|" +
                   *sys::read_file(sys::join_path(store, kWalStateFileName));
        };
        const std::string before = log_files();

        auto restored = run_restore(c.root, 'T');
        ASSERT_TRUE(restored.result) << restored.result.error().message;
        ASSERT_TRUE(restored.result->error);
        const VolumeError& error = *restored.result->error;
        EXPECT_EQ(error.code, c.reason);
        // Refused access is announced in a printed line that contains the error's own message; the
        // other conditions print nothing and show up in the error alone.
        if (c.reason == SearchStatusReasonCode::Permission) {
            EXPECT_EQ(restored.printed, "T: checkpoint 暂无法同步 (" + error.message + ")，继续使用完整 cache\n");
        } else {
            EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
            EXPECT_EQ(restored.printed, "");
        }
        EXPECT_EQ(restored.result->journal_changes, 0u);
        EXPECT_EQ(testing::live_file_names(*restored.result->overlay), (std::vector<std::string>{"base.txt"}));
        EXPECT_EQ(log_files(), before);
    }
}

// A state made from a plain database takes the generation id and checkpoint from the metadata if
// there is any, and leaves both empty otherwise.
TEST(VolumeStateTest, a_memory_record_takes_only_id_and_checkpoint_and_gets_its_own_revision) {
    const VolumeIndexCheckpoint checkpoint = to_checkpoint({"NTFS:1", 1, 2}, "g-9");
    GenerationMetadata metadata{"g-9", current_compatibility(), {}, checkpoint, 5, "sum", 7};
    const VolumeError error{"x", true, SearchStatusReasonCode::Io};
    auto db = std::make_shared<const MftDatabase>();
    const VolumeState a = VolumeState::make("D:\\data", 'D', db, error, metadata);
    const VolumeState b = VolumeState::make("D:\\data", 'D', db, std::nullopt, std::nullopt);
    // Root, drive and database are the same for both, and the revisions still have to differ.
    EXPECT_NE(a.live.index_revision, b.live.index_revision);
    EXPECT_TRUE(a.live.index_revision.starts_with("r-"));
    EXPECT_EQ(a.live.active_generation_id, "g-9");
    EXPECT_EQ(a.live.checkpoint, checkpoint);
    EXPECT_EQ(a.error, error);
    EXPECT_EQ(b.live.active_generation_id, std::nullopt);
    EXPECT_EQ(b.live.checkpoint, std::nullopt);
    EXPECT_EQ(a.database, db);
    // The database is served directly, so the overlay stays null and the state is not continuous.
    EXPECT_EQ(a.live.overlay, nullptr);
    EXPECT_EQ(a.last_observed_change_at_unix_ms, std::nullopt);
    EXPECT_FALSE(a.continuous);
    EXPECT_EQ(a.freshness_phase, SearchFreshnessPhase::Inactive);
    EXPECT_EQ(a.live.pending_changes + a.live.wal_durable_len, 0u);
}

}  // namespace
}  // namespace norvex
