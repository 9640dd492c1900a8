/*
 * Checks what a journal sync and its two kinds of commit leave in a generation store. The first
 * test runs sync_journal on a root that is not a volume and records the paths its file operations
 * touch. The second copies a prepared store afresh before each attempt, then makes the checkpoint
 * and file-delta commits fail at named steps or stops them part-way. What counts afterwards is
 * which generation loads and which paths remain in the store.
 */
#include "live/journal_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "live/file_delta.hpp"
#include "store/store_files.hpp"
#include "support/failing_step.hpp"
#include "support/interruption.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "volume/journal.hpp"

namespace norvex {
namespace {

// "/" stands for every drive, not one volume: its checkpoint cannot be continued, and finding that out
// must not read, list or write anything outside the store.
TEST(JournalSync, a_root_that_is_no_volume_keeps_the_stored_generation_and_touches_nothing_else) {
    testing::ScratchDir scratch;
    const GenerationStore store(scratch / "cache");
    const IndexCompatibility compatibility = compatibility_for("win32");
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make("/", "NTFS:1234ABCD", {});
    const std::string id = "g-stored";
    // The checkpoint carries the same volume string as the identity and the id of the generation
    // committed below, so the three agree with each other.
    const VolumeIndexCheckpoint checkpoint = to_checkpoint({"NTFS:1234ABCD", 7, 100}, id);
    auto db = testing::make_db({{5, 5, ".", true}, {6, 5, "a.txt", false}}, '\\');
    ASSERT_TRUE(store.commit_with_fault(*db, {id, compatibility, identity, checkpoint, 1, {}, 0}));

    std::vector<std::string> outside;
    // Called on the spot so that the hook lives only as long as the sync; the checks below run
    // without it.
    auto synced = [&] {
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            if (!site.path.starts_with(scratch.path())) outside.emplace_back(site.path);
            // No text means no failure: the hook only watches, and the operation goes ahead.
            return std::nullopt;
        });
        // The callback fails the test on any line it is given, so the sync also has to end without
        // reporting one.
        return sync_journal({"/", &store, compatibility, identity, checkpoint},
                            [](const std::string& line) { ADD_FAILURE() << line; });
    }();
    ASSERT_TRUE(synced) << synced.error();
    // Gives null when the outcome holds another alternative, which the next line turns into a
    // failure before kept is used.
    const auto* kept = std::get_if<JournalSyncOutcome::Kept>(&synced->value);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->reason, FullRebuildReason::UnsupportedFs);
    EXPECT_EQ(kept->base.metadata.generation_id, id);
    EXPECT_EQ(outside, std::vector<std::string>{});
    EXPECT_EQ(store.active_generation_id(), id);
}

// Every path under dir, relative to it, sorted.
std::vector<std::string> tree_of(const std::string& dir) {
    std::vector<std::string> paths;
    const std::filesystem::path root = testing::fs_path(dir);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        paths.push_back(entry.path().lexically_relative(root).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Both commits of a sync, interrupted at every step by a kill and by a power cut: a load then gives the base or
// the new generation, never the base again once the new one was seen, and the next commit of the same id
// clears whatever the interrupted one left in its temporary directory. A commit that fails at one of its
// steps, or whose batch the file-delta writer refuses, names the step and leaves the store as it was.
TEST(JournalSync, checkpoint_and_file_delta_commits_interrupted_anywhere_leave_the_old_or_the_new_generation) {
    testing::ScratchDir dir;
    const IndexCompatibility compatibility = compatibility_for("win32");
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make("C:\\", "NTFS:1", {});
    auto metadata = [&](std::string id, uint64_t secs) {
        return GenerationMetadata{std::move(id), compatibility, identity, std::nullopt, secs, {}, 0};
    };
    // Written once and then only copied from, so it also serves as the picture of an untouched
    // store in the comparisons below.
    const GenerationStore prepared(dir / "prepared");
    auto base_db = testing::make_db({{5, 5, ".", true}, {6, 5, "a.txt", false}}, '\\');
    ASSERT_TRUE(prepared.commit_with_fault(*base_db, metadata("g-base", 1)));

    const GenerationStore store(dir / "run");
    // The old tree is removed first, so that nothing an earlier attempt left is mixed into the
    // copy. The store object stays the same while its directory is replaced beneath it.
    auto start_over = [&] {
        std::filesystem::remove_all(store.dir());
        std::filesystem::copy(prepared.dir(), store.dir(), std::filesystem::copy_options::recursive);
    };
    // The base is loaded anew on each call. A repeat after an interruption may therefore start
    // from g-delta itself, if that was already in place, and create b.txt over a base that shows
    // it.
    auto file_delta = [&](const GenerationStore& store, std::string name) -> Result<GenerationMetadata> {
        auto base = store.load_latest_mapped(compatibility, identity);
        if (!base) return std::move(base).take_error();
        const std::vector<UsnChange> changes = {{UsnChange::Create{7, 5, std::move(name), false}}};
        return commit_file_delta(store, *base->database, changes, metadata("g-delta", 2));
    };

    using Commit = std::function<Result<GenerationMetadata>(const GenerationStore&)>;
    using sys::FileOp;
    // The index writer's steps act on its temporary file, the one file whose name ends in ".tmp".
    const struct {
        const char* what;
        std::string id;
        Commit commit;
        // Each step gives an operation, the end of a path, which occurrence is meant and the error
        // text expected. For the file delta, the first create_directories on g-delta.tmp makes the
        // generation and the second belongs to the index writer. The write and seek numbers follow
        // the writer's order, so a write added early shifts those after it.
        std::vector<testing::StepText> steps;
    } commits[] = {
        {"checkpoint",
         "g-checkpoint",
         [&](const GenerationStore& store) { return store.commit_checkpoint("g-base", metadata("g-checkpoint", 1)); },
         {{FileOp::create_directories, "/generations", 1, "创建 checkpoint generation 失败"},
          {FileOp::remove_tree, "g-checkpoint.tmp", 1, "清理 checkpoint 临时 generation 失败"},
          {FileOp::create_directories, "g-checkpoint.tmp", 1, "创建 checkpoint generation 失败"},
          {FileOp::create, "metadata.json", 1, "创建 JSON 文件失败"},
          {FileOp::sync, "metadata.json", 1, "同步 JSON 文件失败"},
          {FileOp::sync_directory, "g-checkpoint.tmp", 1, "提交 checkpoint generation 失败"},
          {FileOp::rename, "g-checkpoint", 1, "提交 checkpoint generation 失败"}}},
        {"file delta",
         "g-delta",
         [&](const GenerationStore& store) { return file_delta(store, "b.txt"); },
         {{FileOp::create_directories, "/generations", 1, "创建 generation 目录失败"},
          {FileOp::remove_tree, "g-delta.tmp", 1, "清理文件增量临时 generation 失败"},
          {FileOp::create_directories, "g-delta.tmp", 1, "创建文件增量 generation 失败"},
          {FileOp::create_directories, "g-delta.tmp", 2, "创建增量 mmap 目录失败"},
          {FileOp::create, ".tmp", 1, "创建增量 mmap 临时文件失败"},
          {FileOp::write, ".tmp", 1, "预留增量 mmap 头部失败"},
          {FileOp::seek, ".tmp", 1, "读取写入位置失败"},
          {FileOp::write, ".tmp", 2, "复制名称 arena 失败"},
          {FileOp::write, ".tmp", 3, "追加名称失败"},
          {FileOp::write, ".tmp", 4, "复制小写 arena 失败"},
          {FileOp::write, ".tmp", 5, "追加小写名称失败"},
          {FileOp::write, ".tmp", 7, "写入变更文件条目失败"},
          {FileOp::write, ".tmp", 8, "追加文件条目失败"},
          {FileOp::write, ".tmp", 9, "复制目录条目失败"},
          {FileOp::write, ".tmp", 10, "复制 FRN map 失败"},
          {FileOp::write, ".tmp", 11, "复制路径 arena 失败"},
          {FileOp::write, ".tmp", 12, "复制路径索引失败"},
          {FileOp::seek, ".tmp", 10, "读取增量 mmap 长度失败"},
          {FileOp::sync, ".tmp", 1, "同步增量 mmap 失败"},
          {FileOp::rename, "index.nvxs", 1, "提交增量 mmap 文件失败"},
          {FileOp::create, "metadata.json", 1, "创建 JSON 文件失败"},
          {FileOp::sync_directory, "g-delta.tmp", 2, "提交文件增量 generation 失败"},
          {FileOp::rename, "g-delta", 1, "提交文件增量 generation 失败"}}},
    };
    for (const auto& c : commits) {
        SCOPED_TRACE(c.what);
        for (const testing::StepText& step : c.steps) {
            SCOPED_TRACE(step.text);
            start_over();
            // A placeholder whose text matches no step, so it could not pass for the expected
            // error.
            Result<GenerationMetadata> failed = make_error("not run");
            {
                // The inner block ends the forced failure before the tree is read and the next
                // step starts over.
                testing::FailingStep failing(step);
                failed = c.commit(store);
                // Guards the table itself: a step that no longer occurs would otherwise go
                // unnoticed as the cause.
                EXPECT_TRUE(failing.reached());
            }
            ASSERT_FALSE(failed);
            // The commit has to put its own text in front of the forced error, which reads "boom".
            EXPECT_EQ(failed.error(), std::string(step.text) + ": boom");
            // Equal trees mean that the failed commit also took away its temporary directory.
            EXPECT_EQ(tree_of(store.dir()), tree_of(prepared.dir()));
        }

        // Lives outside the callbacks because it links one interruption to the next.
        bool new_seen = false;
        testing::interrupt_anywhere(
            {dir.path(), store.dir()},
            [&](const testing::Interruption& run) {
                // A new series starts again from early interruptions, where loading the base is
                // right, so what the last series saw must not count.
                if (run.first()) new_seen = false;
                start_over();
            },
            [&](int&) { return c.commit(store).ok(); },
            [&](const testing::Interruption& run) {
                SCOPED_TRACE(run.where());
                auto loaded = store.load_latest_mapped(compatibility, identity);
                ASSERT_TRUE(loaded) << loaded.error();
                const std::string& id = loaded->metadata.generation_id;
                // Base, base, new, new is a good sequence of loads; base, new, base is not, as a
                // commit once visible would have been lost at a later point.
                EXPECT_TRUE(id == c.id || (id == "g-base" && !new_seen)) << id;
                new_seen = new_seen || id == c.id;
                // A run that got to its end must show the new generation, and it left nothing half
                // done for a repeat to clear.
                if (run.finished) {
                    EXPECT_EQ(id, c.id);
                    return;
                }
                // Runs on the store just as the interruption left it, with no start_over in
                // between, so leftovers are really in its way.
                auto again = c.commit(store);
                ASSERT_TRUE(again) << again.error();
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store.dir()) / kGenerationsDirName / (c.id + ".tmp")));
                auto reloaded = store.load_latest_mapped(compatibility, identity);
                ASSERT_TRUE(reloaded) << reloaded.error();
                EXPECT_EQ(reloaded->metadata.generation_id, c.id);
            });
    }

    // The interrupted runs left the store changed, so it is put back before the refusal is
    // compared with the prepared tree.
    start_over();
    // One byte more than the longest name the writer takes. The error arrives without a step's
    // text in front, since no file operation failed.
    auto refused = file_delta(store, std::string(65536, 'n'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "增量文件名过长");
    EXPECT_EQ(tree_of(store.dir()), tree_of(prepared.dir()));
}

}  // namespace
}  // namespace norvex
