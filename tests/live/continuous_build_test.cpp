/*
 * Runs the life of a continuously updated index from end to end: scan, commit of a generation,
 * restore from disk and catch-up from the change journal. One fixture uses a plain directory with
 * scripted journal batches, the other a synthetic NTFS volume whose calls can be made to fail.
 * Builds and restores share no objects, only the files under the cache root, so a restore shows
 * what really reached the disk. The interruption tests repeat one cycle: fresh cache, prepared
 * state, operation cut short, restore, check of the names served. The cache root must be set
 * before each of these calls.
 */
#include "live/continuous_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "live/compaction.hpp"
#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/store_files.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/mapped_ntfs_volume.hpp"
#include "support/interruption.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "volume/index_operation.hpp"
#include "volume/journal.hpp"
#include "volume/journal_changes.hpp"
#include "volume/scripted_journal.hpp"

namespace norvex {
namespace {

using testing::ScratchDir;

// The record number of a volume's root directory.
constexpr uint64_t kVolumeRootFrn = 5;

// The walk numbers a test volume's root 1.
constexpr uint64_t kWalkRootFrn = 1;

// Keeps the build's progress lines out of the test output and hands them over on request. It must
// not be called while another stdout capture is open, since googletest allows one at a time.
// Stderr is left alone.
Result<VolumeState> quiet_build(std::string_view root, char drive, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    auto built = build_continuous_generation(root, drive);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return built;
}

// A test volume on drive C holding base.txt, its cache under a scratch directory of its own.
class ContinuousBuildTestVolume : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "vol");
        std::filesystem::create_directories(scratch / "journal");
        scratch.write("vol/base.txt", "x");
        // The suffix comes back in upper case in the volume identity that the tests expect,
        // NTFS:TEST-AB-1.
        env.set("_MFT_TEST_PIPE_SUFFIX", "ab-1");
        env.set("_MFT_TEST_JOURNAL_DIR", scratch / "journal");
        use_cache("cache");
        // The build is given a Windows-style root, and the expected error messages begin with this
        // exact spelling.
        std::replace(root.begin(), root.end(), '/', '\\');
    }

    // Starts from an empty cache even if the name was used before. Nothing is created here, so the
    // first build or copy makes the directory.
    void use_cache(const std::string& name) {
        cache = scratch / name;
        (void)sys::remove_tree(cache);
        env.set("_MFT_TEST_CACHE_ROOT", cache);
    }

    // The journal's first batch: new.txt created in the volume's root.
    void journal_creates_new_file() {
        // The parent number 1 is the one the walk gives the root, so the file lands at the top
        // level. It is never written to the volume itself, so its name in a listing proves that
        // the journal was read.
        scratch.write("journal/0.json",
                      R"({"next_usn":5,"records":[{"frn":900,"parent_frn":1,"name":"new.txt","reason":256,"is_dir":false}]})");
    }

    using Restored = Result<RestoredContinuousIndex, VolumeError>;
    void interrupt_anywhere(const std::function<void()>& prepare, const testing::InterruptedOperation& operation,
                            const std::function<void(const Restored&, const testing::Interruption&)>& check);

    ScratchDir scratch;
    test::ScopedEnv env;
    std::string cache;
    // Initialised from the scratch directory, which therefore has to be declared first.
    std::string root = testing::on_drive_c(scratch / "vol");
    // What a restore lists once the journal batch has been applied over the scanned base.
    const std::vector<std::string> current{"base.txt", "new.txt"};
};

TEST_F(ContinuousBuildTestVolume, builds_restores_and_serves_later_changes) {
    auto built = quiet_build(root, 'C');
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->error, std::nullopt);
    ASSERT_TRUE(built->live.active_generation_id);
    // There is no journal batch yet, so the position is 0, and the checkpoint names the generation
    // it belongs to.
    EXPECT_EQ(built->live.checkpoint, to_checkpoint({"NTFS:TEST-AB-1", kTestJournalId, 0}, *built->live.active_generation_id));
    EXPECT_EQ(testing::live_file_names(*built->database), (std::vector<std::string>{"base.txt"}));

    // Nothing changed between the two builds, so the second must arrive at the same id.
    auto again = quiet_build(root, 'C');
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->live.active_generation_id, built->live.active_generation_id);

    // The batch appears only after both builds, so neither can have consumed it and the restore
    // has to fetch it.
    journal_creates_new_file();
    ::testing::internal::CaptureStdout();
    auto restored = restore_continuous_index(root, 'C');
    // The log is still empty, which gives 0 replayed changes; the single journal record gives the
    // 1.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "C: 重放 0 条 WAL 变更并补齐 1 条 journal 变更\n");
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(testing::live_file_names(*restored->overlay), (std::vector<std::string>{"base.txt", "new.txt"}));
}

// The entry count and the journal position are equal in both builds and only a name differs. If
// the id stayed the same, the stored generation with the old name could be taken for the new scan.
TEST_F(ContinuousBuildTestVolume, a_rebuild_of_a_renamed_file_serves_the_new_name) {
    scratch.write("vol/before.txt", "x");
    auto first = quiet_build(root, 'C');
    ASSERT_TRUE(first) << first.error();
    std::filesystem::rename(scratch / "vol/before.txt", scratch / "vol/after.txt");
    auto second = quiet_build(root, 'C');
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->live.active_generation_id, first->live.active_generation_id);
    EXPECT_EQ(testing::live_file_names(*second->database), (std::vector<std::string>{"after.txt", "base.txt"}));
}

// testing::interrupt_anywhere over a fresh cache for each run, which prepare fills; check gets a restore of
// the volume after each interruption.
void ContinuousBuildTestVolume::interrupt_anywhere(const std::function<void()>& prepare,
                                                   const testing::InterruptedOperation& operation,
                                                   const std::function<void(const Restored&, const testing::Interruption&)>& check) {
    // Only the caches' files can be left half-written; reads of the volume and journal would only add runs.
    const std::string caches = scratch / "caches";
    testing::interrupt_anywhere(
        {caches, caches},
        [&](const testing::Interruption& run) {
            // The cache is switched before the preparation runs, so the files it builds land in
            // this run's own directory and leftovers of an earlier interruption cannot help or
            // harm it.
            use_cache("caches/" + run.name());
            prepare();
        },
        operation,
        [&](const testing::Interruption& run) {
            ::testing::internal::CaptureStdout();
            // Works only from the files the interrupted operation left behind, as a restart would.
            const Restored restored = restore_continuous_index(root, 'C');
            (void)::testing::internal::GetCapturedStdout();
            check(restored, run);
        });
}

TEST_F(ContinuousBuildTestVolume, a_rebuild_interrupted_anywhere_never_serves_stale_content_as_current) {
    journal_creates_new_file();
    const std::vector<std::string> with_extra{"base.txt", "extra.txt", "new.txt"};
    // Same position and count: the rebuild reuses the generation's id and resets the log that holds
    // new.txt. One entry more: a new generation, whose log names the old one until it is reset.
    for (bool new_id : {false, true}) {
        SCOPED_TRACE(new_id ? "new id" : "same id");
        interrupt_anywhere(
            [&] {
                // A run with a new id leaves this file on the volume, so it is removed before the
                // base build to give each run the same starting point.
                std::filesystem::remove(scratch / "vol/extra.txt");
                ASSERT_TRUE(quiet_build(root, 'C'));
                // Written between the two builds, so the interrupted rebuild finds one entry more
                // than the stored generation holds.
                if (new_id) scratch.write("vol/extra.txt", "x");
            },
            [&](int&) { return build_continuous_generation(root, 'C').ok(); },
            [&](const Restored& restored, const testing::Interruption& run) {
                // An interrupted rebuild may make the restore fail or report an error. The names
                // are checked only when neither happens, because only then does the result claim
                // to be current.
                if (restored && !restored->error) {
                    const std::vector<std::string> names = testing::live_file_names(*restored->overlay);
                    // new.txt is required in both listings since it comes from the journal.
                    // extra.txt may be missing after an interruption, as the old generation may
                    // still be the one served.
                    EXPECT_TRUE(names == current || (new_id && names == with_extra)) << ::testing::PrintToString(names);
                    if (run.finished) {
                        // A rebuild that ran to its end has no excuse for the older listing.
                        EXPECT_EQ(names, new_id ? with_extra : current);
                    }
                }
                if (run.finished) {
                    ASSERT_TRUE(restored) << restored.error().message;
                    EXPECT_EQ(restored->error, std::nullopt);
                }
            });
    }
}

// The view already contains new.txt from the catch-up, so compaction moves it from the log into
// the generation. No stopping point between the two steps may lose it or list it twice.
TEST_F(ContinuousBuildTestVolume, a_compaction_interrupted_anywhere_searches_as_before) {
    journal_creates_new_file();
    GenerationMetadata compacted;
    std::shared_ptr<const ContinuousOverlay> view;
    interrupt_anywhere(
        [&] {
            auto state = quiet_build(root, 'C');
            ASSERT_TRUE(state && state->live.overlay && state->live.checkpoint);
            // The handle keeps the overlay alive after the build state goes out of scope, for use
            // in the operation.
            view = state->live.overlay;
            auto stored = GenerationStore(daemon_volume_cache_path('C').string()).find_generation(*state->live.active_generation_id);
            ASSERT_TRUE(stored && *stored);
            compacted = **stored;
            // The stored metadata supplies the compatibility and identity a later load asks for;
            // only the id and the checkpoint are replaced.
            compacted.generation_id = "g-compacted";
            // The live checkpoint is used, not the stored one, because the view includes changes
            // up to that position. The checkpoint must also name the new generation, as the log is
            // reset under that id.
            compacted.checkpoint = *state->live.checkpoint;
            compacted.checkpoint->generation_id = compacted.generation_id;
        },
        [&](int&) {
            const GenerationStore store(daemon_volume_cache_path('C').string());
            // A copy for each run, since the commit writes the checksum and length into it.
            GenerationMetadata metadata = compacted;
            // The log is reset only after the commit has succeeded, so it never starts over for a
            // generation that is not in the store.
            return commit_compact(store, *view, metadata) && reset_wal(store.dir(), metadata.generation_id, *metadata.checkpoint);
        },
        [&](const Restored& restored, const testing::Interruption&) {
            // Stricter than the rebuild test: the content does not change here, so every stopping
            // point must restore without an error and list the same names.
            ASSERT_TRUE(restored) << restored.error().message;
            EXPECT_EQ(restored->error, std::nullopt);
            EXPECT_EQ(testing::live_file_names(*restored->overlay), current);
        });
}

TEST_F(ContinuousBuildTestVolume, persists_interrupted_anywhere_restore_exactly_the_acknowledged_batches) {
    constexpr int kBatches = 3;
    std::string id;
    // Position b stands for the state after batch b, and position 0 is the build's own checkpoint.
    // The id is captured by reference because the first preparation fills it in later.
    const auto at = [&](int b) { return to_checkpoint({"NTFS:TEST-AB-1", kTestJournalId, b}, id); };
    // Batch b creates two files, so that a batch restored in part would show.
    const auto batch = [](int b) {
        std::vector<UsnChange> changes;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "f" + std::to_string(b) + "-" + std::to_string(i);
            // Record numbers stay distinct across batches: batch 2 creates 200 and 201, named f2-0
            // and f2-1.
            changes.push_back(UsnChange{UsnChange::Create{static_cast<uint64_t>(100 * b + i), kWalkRootFrn, SmallText(name), false}});
        }
        return changes;
    };
    // Lists what must be served after the first batches: a count of 1 gives base.txt, f1-0 and
    // f1-1.
    const auto names_up_to = [&](int count) {
        std::vector<std::string> names{"base.txt"};
        for (int b = 1; b <= count; ++b)
            for (const UsnChange& change : batch(b)) names.emplace_back(std::get<UsnChange::Create>(change.value).name.view());
        std::sort(names.begin(), names.end());
        return names;
    };
    // One build, copied into each fresh cache.
    const std::string built_cache = scratch / "built";
    interrupt_anywhere(
        [&] {
            // The first run builds and saves its cache before any batch is persisted. Later runs
            // start from that copy, so the id and the starting position are the same in each of
            // them.
            if (id.empty()) {
                auto built = quiet_build(root, 'C');
                ASSERT_TRUE(built && built->live.active_generation_id);
                id = *built->live.active_generation_id;
                std::filesystem::copy(testing::fs_path(cache), testing::fs_path(built_cache),
                                      std::filesystem::copy_options::recursive);
            } else {
                std::filesystem::copy(testing::fs_path(built_cache), testing::fs_path(cache),
                                      std::filesystem::copy_options::recursive);
            }
        },
        [&](int& acknowledged) {
            const std::string dir = GenerationStore(daemon_volume_cache_path('C').string()).dir();
            for (int b = 1; b <= kBatches; ++b) {
                // The batches form a chain: each starts at the position where the one before
                // ended. Stopping at the first failure keeps the count equal to the number of
                // unbroken batches from the start.
                if (!persist_change_batch(dir, id, at(b - 1), batch(b), at(b))) return false;
                // Counted only once the call has reported success; from then on the batch must
                // survive any interruption.
                ++acknowledged;
            }
            return true;
        },
        [&](const Restored& restored, const testing::Interruption& run) {
            ASSERT_TRUE(restored) << restored.error().message;
            EXPECT_EQ(restored->error, std::nullopt);
            const int returned = run.acknowledged;
            if (run.finished) {
                EXPECT_EQ(returned, kBatches);
            }
            const std::vector<std::string> names = testing::live_file_names(*restored->overlay);
            // Names and checkpoint must agree. A position ahead of the names would skip changes,
            // and one behind them would apply changes again.
            const bool exact = names == names_up_to(returned) && restored->metadata.checkpoint == at(returned);
            // A batch may reach the disk whole even though its call never returned. After one
            // acknowledged batch the restore may serve batch 1 at position 1 or batches 1 and 2 at
            // position 2, but not half of batch 2. Once all three are acknowledged there is no
            // next batch to allow for.
            const bool in_flight = returned < kBatches && names == names_up_to(returned + 1) &&
                                   restored->metadata.checkpoint == at(returned + 1);
            EXPECT_TRUE(exact || in_flight) << returned << " returned, served " << ::testing::PrintToString(names);
        });
}

// The scan has been committed when the injected failure strikes, so the build reports an error but
// the stored generation must remain usable.
TEST_F(ContinuousBuildTestVolume, a_restore_failing_after_the_commit_fails_the_build_and_keeps_the_generation) {
    journal_creates_new_file();
    struct Case {
        const char* name;
        sys::FileOp op;
        std::string_view path_end;
        std::string cause;
    };
    const Case cases[] = {
        {"catch-up persist", sys::FileOp::write, kWalFileName, "写入 WAL record 失败: boom"},
        {"generation load", sys::FileOp::map, "", "没有完整且兼容的 mmap generation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own empty cache, so a generation left by the first cannot serve the
        // second.
        use_cache(c.name);
        // A result needs a value or an error from the start, so it holds a placeholder until the
        // build inside the block replaces it.
        Result<VolumeState> built = make_error(std::string("not built"));
        {
            sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
                // The returned text becomes the cause of the failed operation; it reappears at the
                // end of the first expected message.
                if (site.op == c.op && site.path.ends_with(c.path_end)) return "boom";
                return std::nullopt;
            });
            built = quiet_build(root, 'C');
        }
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), root + " 持久化后恢复 generation 失败: " + c.cause);

        ::testing::internal::CaptureStdout();
        // Runs on the same cache with the hook gone. It succeeds without another build, which
        // shows that the commit was kept and the journal change can still be caught up.
        auto restored = restore_continuous_index(root, 'C');
        (void)::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(restored->error, std::nullopt);
        EXPECT_EQ(testing::live_file_names(*restored->overlay), current);
    }
}

// Through the synthetic volume: numbers as its table gives them.
class ContinuousBuildNtfs : public testing::MappedNtfsVolume {
protected:
    // Hides the base class's version to fix the parent, so that tests create files directly in the
    // volume's root.
    void create(uint64_t frn, std::u16string name) { MappedNtfsVolume::create(frn, kVolumeRootFrn, std::move(name)); }
    // A separate handle on the cache of drive T, used to look at what a build left on disk and not
    // at what it returned.
    GenerationStore store() const { return GenerationStore(daemon_volume_cache_path('T').string()); }
};

TEST_F(ContinuousBuildNtfs, checkpoints_before_the_scan_and_catches_up_with_changes_made_during_it) {
    // Taken before the build because the journal moves on while the scan runs.
    const int64_t before_scan = volume->journal.next_usn;
    volume->after_call = [&](sys::VolumeControl code) {
        // Fires after an enumeration call and only while the journal is empty. Creating the file
        // adds a record, so later enumeration calls do not create it again.
        if (code == sys::VolumeControl::enum_records && volume->journal_records().empty()) create(900, u"during.txt");
    };

    std::string printed;
    auto state = quiet_build("T:\\", 'T', &printed);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(printed.ends_with("\nT: 重放 0 条 WAL 变更并补齐 1 条 journal 变更\n")) << printed;
    EXPECT_EQ(state->error, std::nullopt);
    ASSERT_TRUE(state->live.active_generation_id);
    const std::string id = *state->live.active_generation_id;
    auto stored = store().find_generation(id);
    ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error());
    // The stored checkpoint keeps the position from before the scan. Had it been taken afterwards,
    // the record for during.txt would lie behind it and the catch-up would never see it.
    EXPECT_EQ((*stored)->checkpoint, to_checkpoint({"NTFS:1234ABCD", volume->journal.journal_id, before_scan}, id));
    // The live checkpoint has moved on to the journal's current end, since the catch-up has
    // already applied the record.
    EXPECT_EQ(state->live.checkpoint, to_checkpoint({"NTFS:1234ABCD", volume->journal.journal_id, volume->journal.next_usn}, id));
    EXPECT_EQ(state->last_observed_change_at_unix_ms, state->last_successful_update_at_unix_ms);
    // Searches go through the overlay itself, so both handles must refer to the same object.
    EXPECT_EQ(state->database, std::static_pointer_cast<const SearchDatabase>(state->live.overlay));
    EXPECT_EQ(testing::live_file_names(*state->database), (std::vector<std::string>{"base.txt", "during.txt"}));
    // Replaying from the stored checkpoint gives back the one caught-up change, which proves that
    // it was written to the log and not only applied in memory.
    auto replay = replay_wal(store().dir(), id, *(*stored)->checkpoint);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->changes.size(), 1u);
}

TEST_F(ContinuousBuildNtfs, a_failed_enumeration_walks_the_mapped_directory_without_excludes) {
    // Names that other walks leave out by default; this one reads them all.
    for (const char* dir : {"node_modules", ".git", "Library"}) scratch.write(std::string("tree/sub/") + dir + "/in-" + dir, "x");
    // The first call to the volume is refused, so nothing has been enumerated when the build falls
    // back to walking the directory.
    volume->fail_at_call = 1;
    volume->fail_code = sys::kWin32AccessDenied;
    ::testing::internal::CaptureStderr();
    // The lower-case letter and forward slash must still count as the whole volume, or the
    // enumeration would not be tried at all.
    auto state = quiet_build("t:/", 'T');
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(errors.starts_with("T: MFT 枚举失败 (")) << errors;
    EXPECT_TRUE(errors.ends_with(")，回退到 walkdir\n")) << errors;
    EXPECT_EQ(testing::live_file_names(*state->database),
              (std::vector<std::string>{"base.txt", "in-.git", "in-Library", "in-node_modules"}));
}

// A folder is not a whole volume, so the result can be searched but carries no generation,
// checkpoint or overlay.
TEST_F(ContinuousBuildNtfs, a_folder_root_is_served_from_memory_and_writes_nothing) {
    auto state = quiet_build("T:\\sub", 'T');
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->error, std::nullopt);
    EXPECT_EQ(state->live.active_generation_id, std::nullopt);
    EXPECT_EQ(state->live.checkpoint, std::nullopt);
    EXPECT_EQ(state->live.overlay, nullptr);
    EXPECT_EQ(testing::live_file_names(*state->database), (std::vector<std::string>{"base.txt"}));
    // Checked on disk because the returned state alone would not reveal files written and then
    // ignored.
    EXPECT_FALSE(std::filesystem::exists(scratch / "appdata"));
}

// With no journal position to tell scans apart, the id is made from the volume, the time, the
// entry count and a digest of the content.
TEST_F(ContinuousBuildNtfs, without_a_journal_the_generation_has_a_time_and_content_id_and_no_checkpoint) {
    volume->query_error = sys::kWin32JournalNotActive;
    std::string printed;
    auto state = quiet_build("T:\\", 'T', &printed);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->live.active_generation_id);
    auto stored = store().find_generation(*state->live.active_generation_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->checkpoint, std::nullopt);
    // Uses the time read back from the stored metadata, as the moment of the build cannot be known
    // beforehand.
    EXPECT_EQ(*state->live.active_generation_id,
              generation_id_of({"NTFS:1234ABCD", std::to_string((*stored)->content_generated_at_unix_secs),
                                std::to_string(state->database->total_count()), content_digest(*state->database)}));
    EXPECT_TRUE(printed.ends_with("\nT: 从 mmap cache 恢复 generation " + *state->live.active_generation_id + "\n")) << printed;
    // The build itself succeeds and the index can be searched; the error tells the caller that it
    // cannot be kept current from a checkpoint.
    ASSERT_TRUE(state->error);
    EXPECT_EQ(state->error->code, SearchStatusReasonCode::CheckpointInvalid);
    // Log state is tied to a checkpoint, and without one no such file may appear.
    EXPECT_FALSE(std::filesystem::exists(sys::join_path(store().dir(), kWalStateFileName)));
}

TEST_F(ContinuousBuildNtfs, the_same_position_and_count_reuse_the_id_and_a_moved_journal_does_not) {
    auto first = quiet_build("T:\\", 'T');
    auto second = quiet_build("T:\\", 'T');
    // Appending a record moves the journal's end without a new file being asked for, so the
    // position is what separates the third build from the first two.
    volume->append_journal_record({901, kVolumeRootFrn, u"x", 0x2, 0, testing::RecordDamage::none, 0});
    auto third = quiet_build("T:\\", 'T');
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->live.active_generation_id, second->live.active_generation_id);
    EXPECT_NE(first->live.active_generation_id, third->live.active_generation_id);
}

// In contrast to a failure after the commit, which fails the build, a failure to store the
// generation still returns the scanned volume from memory with the error attached.
TEST_F(ContinuousBuildNtfs, a_full_disk_leaves_a_searchable_memory_volume) {
    sys::ScopedFaultHook full([](const sys::FaultSite& site) -> std::optional<std::string> {
        // Each write fails but other operations proceed, so the scan is complete and only the
        // storing goes wrong.
        if (site.op == sys::FileOp::write) return "No space left on device (os error 28)";
        return std::nullopt;
    });
    auto state = quiet_build("T:\\", 'T');
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->error);
    EXPECT_TRUE(state->error->message.starts_with("T:\\ continuous generation 持久化失败: ")) << state->error->message;
    EXPECT_NE(state->error->message.find("No space left on device (os error 28)"), std::string::npos);
    // The cause must be recognised as a lack of space, not reported as a general storage failure,
    // while its text stays in the message.
    EXPECT_EQ(state->error->code, SearchStatusReasonCode::StorageFull);
    EXPECT_EQ(state->live.active_generation_id, std::nullopt);
    EXPECT_EQ(testing::live_file_names(*state->database), (std::vector<std::string>{"base.txt"}));
}

}  // namespace
}  // namespace norvex
