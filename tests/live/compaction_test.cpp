/*
 * Exercises the step that folds a live overlay into a new stored generation: when it is due, how
 * its id is derived and what it writes. Most store tests take one path: a tree is committed as
 * generation g-a and loaded back as a mapping, batches of changes are layered over that mapping,
 * the result is compacted as g-b, and a fresh load is compared with the overlay. The fixture's
 * current store is shared by its helpers, so a test picks the store directory before it builds or
 * compacts. The later tests inject failures and interruptions and require that a load still gives
 * a whole generation, old or new.
 */
#include "live/compaction.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>

#include "db/search_detail.hpp"
#include "live/wal.hpp"
#include "support/change_model.hpp"
#include "support/failing_step.hpp"
#include "support/interruption.hpp"
#include "support/live_view.hpp"
#include "support/overlay_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex {
namespace {

using testing::ChangeModel;
using testing::live_view;
using testing::create;
using testing::rename;
using testing::small_tree;
using testing::TestEntry;
using Batch = std::vector<UsnChange>;
using OverlayHandle = std::shared_ptr<const ContinuousOverlay>;

// Each limit is tried at its exact value and one below it, with the other inputs under their own
// limits, so a row that is due has a single cause.
TEST(CompactionDue, applies_each_limit_only_with_changes_pending) {
    constexpr uint64_t kStart = 1'000'000;
    // Rows that do not test the time limit use this value, which makes the elapsed time 0.
    const int64_t now = kStart;
    struct Case {
        const char* what;
        uint64_t pending;
        uint64_t log;
        uint64_t start;
        int64_t now;
        MemoryEstimate estimate;
        bool due;
    };
    // Elapsed time has to be worked out as a signed number. With start 0 and now -1 it is -1, so
    // nothing is due, whereas unsigned subtraction would wrap to a huge age. The start field is
    // unsigned, so the row for a period begun before 1970 passes 0, and 900 - 0 reaches the limit.
    // In the last row every limit is exceeded, yet zero pending changes decides the answer.
    const Case cases[] = {
        {"nothing reached", 1, 0, kStart, now, {}, false},
        {"50,000 changes", 50000, 0, kStart, now, {}, true},
        {"49,999 changes", 49999, 0, kStart, now, {}, false},
        {"900 seconds", 1, 0, kStart, now + 900, {}, true},
        {"899 seconds", 1, 0, kStart, now + 899, {}, false},
        {"a clock behind the period start", 1, 0, kStart, now - 5000, {}, false},
        {"a clock before 1970", 1, 0, 0, -1, {}, false},
        {"a period started before 1970", 1, 0, 0, 900, {}, true},
        {"64 MiB estimated", 1, 0, kStart, now, {0, 0x4000000}, true},
        {"just under 64 MiB estimated", 1, 0, kStart, now, {0, 0x3FFFFFF}, false},
        {"32 MiB of log", 1, 0x2000000, kStart, now, {}, true},
        {"just under 32 MiB of log", 1, 0x1FFFFFF, kStart, now, {}, false},
        {"50,000 entries estimated", 1, 0, kStart, now, {50000, 0}, true},
        {"49,999 entries estimated", 1, 0, kStart, now, {49999, 0}, false},
        {"every limit but nothing pending", 0, UINT64_MAX, 0, INT64_MAX, {UINT64_MAX, UINT64_MAX}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(compaction_due(c.pending, c.log, c.start, c.now, c.estimate), c.due) << c.what;
}

// Covers the overload that reads its inputs from a volume and its overlay. The overlay here holds
// no changes, so only the counters and the start time can make it due.
TEST(CompactionDue, a_watched_volume_is_due_by_its_counters_and_its_overlay) {
    const ContinuousOverlay overlay(testing::make_db(small_tree(), '\\'));
    LiveVolume volume;
    // Starting the period now keeps the 900-second limit out of the way while the counters are
    // tested.
    volume.overlay_started_at_unix_secs = unix_now_secs();
    struct Case {
        uint64_t pending;
        uint64_t wal_len;
        bool due;
    };
    // 33,554,432 is exactly 32 MiB, so with one change pending it is due. The first row has a
    // longer log, 40,000,000 bytes, but nothing pending, so it is not.
    for (const Case c : {Case{0, 40'000'000, false}, Case{1, 0, false}, Case{49'999, 0, false}, Case{50'000, 0, true},
                         Case{1, 33'554'432, true}}) {
        volume.pending_changes = c.pending;
        volume.wal_durable_len = c.wal_len;
        EXPECT_EQ(compaction_due(volume, overlay), c.due) << c.pending << " " << c.wal_len;
    }
    // Both counters go back below their limits, so only the age of the period is left to decide.
    volume.pending_changes = 1;
    volume.wal_durable_len = 0;
    // If the clock ticks between this call and the check, the age becomes 901 and the volume is
    // still due, so the result does not depend on timing.
    volume.overlay_started_at_unix_secs = unix_now_secs() - 900;
    EXPECT_TRUE(compaction_due(volume, overlay));
}

// A stable id lets a repeated compaction of the same state find the generation already stored,
// while a change in any of the three inputs has to give another id.
TEST(CompactionGenerationId, the_same_base_checkpoint_and_count_give_the_same_id) {
    const auto view = testing::make_db(small_tree(), '\\');
    LiveVolume volume;
    volume.active_generation_id = "g-base";
    volume.checkpoint = VolumeIndexCheckpoint{"NTFS:1", "00000000000000AA", "10", "g-base", 4};
    LiveVolume same = volume;
    same.index_revision = "r-other";  // what readers see takes no part
    const std::string id = compaction_generation_id(volume, *view);
    EXPECT_EQ(compaction_generation_id(same, *view), id);

    // Each variant below changes one input and keeps the others: the checkpoint's position, the
    // base generation, then the number of entries in the view.
    LiveVolume later = volume;
    later.checkpoint->next_usn = "11";
    LiveVolume other_base = volume;
    other_base.active_generation_id = "g-other";
    std::vector<TestEntry> bigger_tree = small_tree();
    // One entry more than the small tree, so the view's count differs while the volume stays the
    // same.
    bigger_tree.push_back({23, 11, "d.txt", false});
    const auto bigger = testing::make_db(bigger_tree, '\\');
    EXPECT_NE(compaction_generation_id(later, *view), id);
    EXPECT_NE(compaction_generation_id(other_base, *view), id);
    EXPECT_NE(compaction_generation_id(volume, *bigger), id);
}

// Returns a new overlay and leaves the one passed in as it was, so callers can still list the old
// view. If the batch is rejected, the failure is recorded and the old overlay comes back, which
// lets the test go on without a null handle.
OverlayHandle applied(OverlayHandle overlay, const Batch& batch) {
    auto next = overlay->apply_changes(batch);
    EXPECT_TRUE(next) << next.error();
    return next ? *next : overlay;
}

class CompactionTest : public ::testing::Test {
protected:
    // The empty checksum and zero length are placeholders that the commit fills in. Compatibility
    // and identity come from the fixture, the same values load() asks for, so what is committed
    // here can be found again.
    GenerationMetadata metadata(const std::string& id, uint64_t time) const {
        return GenerationMetadata{id, compat_, identity_, std::nullopt, time, "", 0};
    }

    // Points all later commits and loads at another directory. Cases that reuse the id g-b need
    // this, because a store that already holds g-b would adopt it instead of writing a new one.
    void use_store(const std::string& name) { store_ = GenerationStore(dir_ / name); }

    // Commits the tree as generation g-a and returns the overlay over its mapping.
    OverlayHandle overlay_over_store(const std::vector<TestEntry>& tree) {
        EXPECT_TRUE(store_.commit_with_fault(*testing::make_db(tree, '\\'), metadata("g-a", 1)));
        auto loaded = load();
        EXPECT_TRUE(loaded) << loaded.error();
        // The overlay is built over the loaded mapping, not the in-memory tree, so compaction
        // reads its base from stored data.
        return std::make_shared<const ContinuousOverlay>(loaded->database);
    }

    Result<LoadedMappedGeneration> load() const { return store_.load_latest_mapped(compat_, identity_); }

    // The filled-in metadata is dropped with the local copy; tests that check it call
    // commit_compact themselves.
    Result<void> compact(const SearchDatabase& view, const std::string& id = "g-b") {
        GenerationMetadata m = metadata(id, 2);
        return commit_compact(store_, view, m);
    }

    // A store holding generation g-a, and an overlay over it to compact; each interrupted or failing
    // compaction starts from a copy of the store, so that only the compaction's own syncs are paid for.
    struct Interrupted {
        // Source of the copies. The overlay was loaded from this directory too, so compactions
        // only write to the copies and never to what they read from.
        std::string store_dir;
        OverlayHandle overlay;
        std::vector<std::string> old_view;
        std::vector<std::string> new_view;
    };

    Interrupted prepare_interrupted() {
        use_store("prepared");
        OverlayHandle base = overlay_over_store(small_tree());
        // The batch touches both kinds of entry: directory 10 is renamed, which also changes the
        // path of its child directory 11, and a file is created inside 11.
        OverlayHandle overlay = applied(base, {rename(10, 5, "Docs", 5, "Papers", true), create(30, 11, "x.txt")});
        return {store_.dir(), overlay, live_view(*base), live_view(*overlay)};
    }

    // The store has to be switched first, since its directory is the target of the copy. The name
    // must be new on each call, because a recursive copy without an overwrite option fails on
    // files that already exist.
    void use_copy_of(const Interrupted& prepared, const std::string& name) {
        use_store(name);
        std::filesystem::copy(prepared.store_dir, store_.dir(), std::filesystem::copy_options::recursive);
    }

    // Declared before the store because members are initialised in order and the store's default
    // path is built from this directory.
    testing::ScratchDir dir_;
    GenerationStore store_{dir_ / "C"};
    IndexCompatibility compat_ = current_compatibility();
    VolumeCacheIdentity identity_ = VolumeCacheIdentity::make("C:\\", "vol", {});
};

TEST_F(CompactionTest, the_new_generation_searches_like_the_view_and_records_what_it_wrote) {
    for (uint64_t seed : {11, 12}) {
        use_store("model-" + std::to_string(seed));
        ChangeModel model(seed);
        model.grow(80);
        // The tree is stored before any batch is drawn, so the overlay and the model start from
        // the same entries and stay in step.
        OverlayHandle overlay = overlay_over_store(model.entries());
        for (int round = 0; round < 12; ++round) overlay = applied(overlay, model.next_batch(6));

        // Kept in the test so that the length and checksum filled in by the commit can be compared
        // with those a load reports.
        GenerationMetadata m = metadata("g-b", 2);
        auto committed = commit_compact(store_, *overlay, m);
        ASSERT_TRUE(committed) << committed.error();
        auto loaded = load();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->metadata.generation_id, "g-b");
        EXPECT_EQ(m.data_len, loaded->metadata.data_len);
        EXPECT_EQ(m.data_checksum, loaded->metadata.data_checksum);
        EXPECT_FALSE(m.data_checksum.empty());

        const MappedDatabase& db = *loaded->database;
        EXPECT_EQ(live_view(db), live_view(*overlay));
        // The model keeps its own account of the changes, so an error shared by the overlay and
        // the compaction would still show here.
        EXPECT_EQ(live_view(db), live_view(*model.database()));
        // Hidden entries are left out: every written entry is live and the counts are what was written.
        EXPECT_EQ(db.file_len(), overlay->file_count());
        EXPECT_EQ(db.dir_len(), overlay->dir_count());
        EXPECT_EQ(db.file_count(), db.file_len());
        EXPECT_EQ(db.dir_count(), db.dir_len());
        EXPECT_EQ(db.total_count(), db.file_len() + db.dir_len());
        EXPECT_EQ(db.header().map_count, db.dir_len());
        // The header stores the seconds as the raw bits of a double, so the comparison is exact
        // and needs no tolerance.
        EXPECT_EQ(std::bit_cast<double>(db.header().build_secs_bits), overlay->elapsed_secs());
        for (std::string_view query : {"txt", "docs src", "a"}) {
            const SearchVolume compacted{loaded->database, 'C', PathStyle::windows};
            const SearchVolume view{overlay, 'C', PathStyle::windows};
            auto want = search_files_multi(query, std::span(&view, 1), 100000);
            auto got = search_files_multi(query, std::span(&compacted, 1), 100000);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->found, want->found) << query;
        }
    }
}

TEST_F(CompactionTest, keeps_base_directories_in_place_and_writes_records_after_them) {
    using Dirs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string what;
        Batch batch;
        Dirs dirs;  // name and path of each written directory, in order
        // Number of records in the written number map that carry 11. Twin reuses Sub's number, so
        // the second case expects 2.
        int numbered_11;
    };
    const Case cases[] = {
        // Docs moves: hidden and recorded anew after the base; Sub keeps its place with the new path.
        {"moved", {rename(10, 5, "Docs", 5, "Papers", true)}, {{".", ""}, {"Sub", "papers\\sub"}, {"Papers", "papers"}}, 1},
        // A second live directory numbered 11: both are in the number map.
        {"repeated", {create(11, 5, "Twin", true)},
         {{".", ""}, {"Docs", "docs"}, {"Sub", "docs\\sub"}, {"Twin", "twin"}}, 2},
    };
    for (const Case& c : cases) {
        use_store(c.what);
        OverlayHandle overlay = applied(overlay_over_store(small_tree()), c.batch);
        ASSERT_TRUE(compact(*overlay));
        auto loaded = load();
        ASSERT_TRUE(loaded) << loaded.error();
        const MappedDatabase& db = *loaded->database;
        Dirs dirs;
        // Goes by position, not by name, because the order of the written directories is what the
        // case checks.
        for (uint32_t i = 0; i < db.dir_len(); ++i)
            dirs.emplace_back(std::string(db.name(db.dir_entry(i))), std::string(db.dir_path_lower_at(i)));
        EXPECT_EQ(dirs, c.dirs) << c.what;

        // Read as raw bytes because a lookup by number gives a single directory and would hide a
        // duplicate map record.
        const std::string bytes = *sys::read_file(store_.generation_dir("g-b") + "/index.nvxs");
        int numbered_11 = 0;
        for (uint64_t k = 0; k < db.header().map_count; ++k) {
            DiskMapEntry record;
            // Record k starts at map_offset + k * sizeof record. Copying it out avoids relying on
            // the alignment of a string's buffer.
            std::memcpy(&record, bytes.data() + db.header().map_offset + k * sizeof record, sizeof record);
            if (record.frn == 11) ++numbered_11;
        }
        EXPECT_EQ(numbered_11, c.numbered_11) << c.what;
    }
}

TEST_F(CompactionTest, a_directory_path_of_65536_bytes_fails_and_the_previous_generation_stays) {
    // The root adds nothing to the path, so the lengths are 32767 + 1 separator + 32767 = 65535,
    // the largest value a u16 holds, and 65536 with the longer leaf.
    for (const auto& [leaf, ok] : {std::pair{size_t{32767}, true}, std::pair{size_t{32768}, false}}) {
        use_store("long-" + std::to_string(leaf));
        OverlayHandle overlay = overlay_over_store(small_tree());
        overlay = applied(overlay, {create(12, 5, std::string(32767, 'x'), true), create(13, 12, std::string(leaf, 'y'), true)});
        // Not asserted yet: both outcomes must leave a store that loads, and only the generation
        // it gives differs.
        auto committed = compact(*overlay);
        auto loaded = load();
        ASSERT_TRUE(loaded) << loaded.error();
        if (ok) {
            ASSERT_TRUE(committed) << committed.error();
            EXPECT_EQ(loaded->metadata.generation_id, "g-b");
            const auto deep = loaded->database->dir_index_by_frn(13);
            ASSERT_TRUE(deep);
            EXPECT_EQ(loaded->database->dir_path_lower_at(*deep).size(), 65535u);
        } else {
            ASSERT_FALSE(committed);
            EXPECT_EQ(committed.error(), "compact 目录路径超过 u16 长度上限");
            EXPECT_EQ(loaded->metadata.generation_id, "g-a");
        }
    }
}

TEST_F(CompactionTest, an_existing_generation_is_adopted_with_its_metadata_and_nothing_written) {
    OverlayHandle overlay = overlay_over_store(small_tree());
    ASSERT_TRUE(compact(*overlay));
    const GenerationMetadata stored = load()->metadata;

    // The extra file makes the view differ from the stored g-b, so rewriting the generation would
    // show up in the final listing.
    OverlayHandle changed = applied(overlay, {create(30, 5, "new.txt")});
    int writes = 0;
    // The time 99 differs from the stored 2, which shows that the caller's metadata is replaced by
    // the stored one.
    GenerationMetadata m = metadata("g-b", 99);
    {
        // Sees each file operation made while it is in scope. Returning nullopt lets the operation
        // go ahead, so the hook only counts those that would alter a path containing g-b.
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            const bool writes_data = site.op == sys::FileOp::create || site.op == sys::FileOp::write ||
                                     site.op == sys::FileOp::create_directories || site.op == sys::FileOp::rename;
            if (writes_data && std::string_view(site.path).find("g-b") != std::string_view::npos) ++writes;
            return std::nullopt;
        });
        ASSERT_TRUE(commit_compact(store_, *changed, m));
    }
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(m.content_generated_at_unix_secs, stored.content_generated_at_unix_secs);
    EXPECT_EQ(m.data_checksum, stored.data_checksum);
    EXPECT_EQ(m.data_len, stored.data_len);
    EXPECT_EQ(live_view(*load()->database), live_view(*overlay));
}

TEST_F(CompactionTest, writes_the_build_seconds_the_base_reports) {
    std::shared_ptr<MftDatabase> base = testing::make_db(small_tree(), '\\');
    // Set before the overlay takes the database. 1.25 has an exact binary form, so it can be
    // compared for equality after the round trip through the header.
    base->elapsed_secs_ = 1.25;
    OverlayHandle overlay = applied(std::make_shared<const ContinuousOverlay>(base), {create(30, 5, "x.txt")});
    ASSERT_TRUE(compact(*overlay));
    EXPECT_EQ(std::bit_cast<double>(load()->database->header().build_secs_bits), 1.25);
}

TEST_F(CompactionTest, a_failing_writer_step_names_itself) {
    // The temporary name contains the process id, so it is built with the same helper and the id
    // of this process.
    const std::string temp = mmap_index::temp_path("index.nvxs", sys::current_process_id());
    // The number says which matching call fails. Writes to the temporary file run in the order
    // header, directory names, file names, lowercase directory names, lowercase file names, so
    // write 4 is the lowercase directory names. An extra write or seek in the writer shifts the
    // numbers after it.
    const testing::StepText texts[] = {
        {sys::FileOp::create_directories, "g-b.tmp", 2, "创建 compact mmap 目录失败"},
        {sys::FileOp::create, temp, 1, "创建 compact mmap 临时文件失败"},
        {sys::FileOp::write, temp, 1, "预留 compact mmap 头部失败"},
        {sys::FileOp::seek, temp, 1, "读取 compact 名称写入位置失败"},
        {sys::FileOp::write, temp, 2, "写入 compact 目录名称失败"},
        {sys::FileOp::write, temp, 3, "写入 compact 文件名称失败"},
        {sys::FileOp::seek, temp, 2, "读取 compact 小写名称写入位置失败"},
        {sys::FileOp::write, temp, 4, "写入 compact 目录小写名称失败"},
        {sys::FileOp::write, temp, 5, "写入 compact 文件小写名称失败"},
        {sys::FileOp::seek, temp, 3, "读取 mmap 对齐位置失败"},
        {sys::FileOp::seek, temp, 4, "读取 compact 文件条目写入位置失败"},
        {sys::FileOp::sync, temp, 1, "同步 compact mmap 失败"},
        {sys::FileOp::rename, "index.nvxs", 1, "提交 compact mmap 文件失败"},
    };
    const Interrupted prepared = prepare_interrupted();
    for (size_t step = 0; step < std::size(texts); ++step) {
        const testing::StepText& t = texts[step];
        // Numbered, not named by the text: the copy goes through std::filesystem, whose narrow paths are
        // not UTF-8 on every system.
        use_copy_of(prepared, "step-" + std::to_string(step));
        Result<void> committed;
        {
            // Active only during the compaction, so the load below runs without the injected
            // failure.
            testing::FailingStep failing(t);
            committed = compact(*prepared.overlay);
        }
        ASSERT_FALSE(committed) << t.text;
        EXPECT_EQ(committed.error(), std::string(t.text) + ": boom");
        EXPECT_EQ(load()->metadata.generation_id, "g-a") << t.text;
    }
}

// What a load after an interrupted compaction may give: the old generation as it was, or the new one
// showing the view.
void expect_old_or_new(const Result<LoadedMappedGeneration>& loaded, const std::vector<std::string>& old_view,
                       const std::vector<std::string>& new_view, const std::string& step) {
    // A failed assertion leaves only this helper, not its caller, so the caller has to test the
    // result again before using it.
    ASSERT_TRUE(loaded) << step << ": " << loaded.error();
    const std::vector<std::string> view = live_view(*loaded->database);
    // The id decides which listing is expected; a generation that mixes old and new entries
    // matches neither.
    if (loaded->metadata.generation_id == "g-a") EXPECT_EQ(view, old_view) << step;
    else EXPECT_EQ(view, new_view) << step;
}

TEST_F(CompactionTest, a_compaction_interrupted_anywhere_leaves_the_old_or_the_new_generation) {
    const Interrupted prepared = prepare_interrupted();
    // Once an interruption leaves the new generation, no later one may bring the old one back.
    bool new_seen = false;
    testing::interrupt_anywhere(
        {dir_.path()},
        [&](const testing::Interruption& run) {
            // A new series starts again from its first interruption, where the old generation is a
            // valid result.
            if (run.first()) new_seen = false;
            use_copy_of(prepared, run.name());
        },
        [&](int&) { return compact(*prepared.overlay).ok(); },
        [&](const testing::Interruption& run) {
            auto loaded = load();
            expect_old_or_new(loaded, prepared.old_view, prepared.new_view, run.where());
            // If stopping at one point already leaves g-b, stopping later must leave it too. A
            // failed load also lands in the else branch, where it counts as losing the new
            // generation.
            if (loaded && loaded->metadata.generation_id == "g-b") new_seen = true;
            else EXPECT_FALSE(new_seen);
            if (run.finished) {
                EXPECT_TRUE(new_seen);
            }
        });
}

}  // namespace
}  // namespace norvex
