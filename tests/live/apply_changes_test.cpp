/*
 * Checks how a batch of file changes is applied to the in-memory index, and that an index written
 * to disk and mapped again copies back equal. Each case starts from the same small database,
 * applies its changes and compares the live entries with the expected ones. Entries are told apart
 * by number, parent, exact name and kind together, since one number may have several names.
 * Deleted entries stay in their arrays as tombstones, so array sizes and live counts differ.
 */
#include "live/apply_changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "store/mmap_index.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"

namespace norvex {
namespace {

using Live = std::set<std::tuple<uint64_t, uint64_t, std::string, bool>>;
using Applied = DeltaApplyOutcome::Applied;
using Unsafe = DeltaApplyOutcome::Unsafe;

// Gathers what a search could still find: both arrays, without tombstones. The result is a set, so
// the order of entries does not matter, but two equal live entries would collapse into one; the
// count checks in the tests below catch that.
Live live_entries(const MftDatabase& db) {
    Live live;
    for (bool is_dir : {false, true})
        for (const CompactEntry& e : is_dir ? db.dirs : db.files)
            if (!db.entry_is_deleted(e)) live.emplace(e.frn, e.parent_frn, std::string(db.name(e)), is_dir);
    return live;
}

// A root, two directories, a file, and a file with two names (a hard link).
std::shared_ptr<MftDatabase> base_db() {
    // Each row is number, parent, name and whether it is a directory. The root is its own parent,
    // which must not be taken for a cycle. Number 21 appears twice, under different parents, so a
    // lookup by number alone is ambiguous for it.
    return testing::make_db({{5, 5, ".", true},
                             {10, 5, "Docs", true},
                             {11, 5, "src", true},
                             {20, 10, "a.txt", false},
                             {21, 10, "b.txt", false},
                             {21, 5, "b2.txt", false}},
                            '\\');
}

UsnChange create(uint64_t frn, uint64_t parent, std::string name, bool is_dir = false) {
    return {UsnChange::Create{frn, parent, std::move(name), is_dir}};
}
UsnChange remove(uint64_t frn, uint64_t parent, std::string name, bool is_dir = false) {
    return {UsnChange::Delete{frn, parent, std::move(name), is_dir}};
}
// A parent of 0 with an empty old name stands for a rename whose old name is not known. The entry
// must then be found by its number alone, which works only if exactly one live entry has it.
UsnChange rename(uint64_t frn, uint64_t old_parent, std::string old_name, uint64_t parent, std::string name,
                 bool is_dir = false) {
    return {UsnChange::Rename{frn, old_parent, std::move(old_name), parent, std::move(name), is_dir}};
}
UsnChange metadata(uint64_t frn, uint64_t parent, std::string name, bool is_dir) {
    return {UsnChange::Metadata{frn, parent, std::move(name), is_dir}};
}

TEST(ApplyChanges, places_each_change_by_number_kind_parent_and_exact_name) {
    struct Case {
        std::string what;
        std::vector<UsnChange> changes;
        // The numbers of Applied are creates, deletes, renames and metadata changes, and the flag
        // tells whether the directory paths were rebuilt. Changes that find nothing to do are not
        // counted, so creating a.txt again and then A.txt gives one create.
        DeltaApplyOutcome outcome;
        Live added;
        // Added and removed describe the net effect on the base database, not each step. A create
        // of a.tmp followed by its rename onto the existing a.txt counts one create and one
        // rename, yet both sets stay empty.
        Live removed;
        std::function<void(const MftDatabase&)> check = nullptr;
    };
    // The longest name the index accepts, 65,535 bytes, is the largest length that fits in 16
    // bits. One more byte must be refused rather than cut short.
    const std::string longest(65535, 'n');
    // Cycles are judged on the state after the changes: once 12 lies under 10, moving 10 under 12
    // closes a loop. A parent that is simply absent, like 77, is no error; the path then starts at
    // the directory below it.
    const Case cases[] = {
        {"a create of a live entry changes nothing; another letter case is another name",
         {create(20, 10, "a.txt"), create(20, 10, "A.txt")},
         {Applied{1, 0, 0, 0, false}},
         {{20, 10, "A.txt", false}},
         {}},
        {"a directory delete leaves the number map and rebuilds the paths",
         {remove(11, 5, "src", true)},
         {Applied{0, 1, 0, 0, true}},
         {},
         {{11, 5, "src", true}},
         [](const MftDatabase& db) { EXPECT_FALSE(db.dir_index_by_frn(11)); }},
        {"a rename without its old name whose new place exists is skipped",
         {rename(20, 0, "", 10, "a.txt")},
         {Applied{0, 0, 0, 0, false}},
         {},
         {}},
        {"a rename without its old name moves the one live entry of its number",
         {rename(20, 0, "", 11, "moved.txt")},
         {Applied{0, 0, 1, 0, false}},
         {{20, 11, "moved.txt", false}},
         {{20, 10, "a.txt", false}}},
        {"a rename without its old name and no entry creates one",
         {rename(30, 0, "", 11, "new.txt")},
         {Applied{1, 0, 0, 0, false}},
         {{30, 11, "new.txt", false}},
         {}},
        {"a rename without its old name over two live names is unsafe",
         {rename(21, 0, "", 11, "c.txt")},
         {Unsafe{"rename source 无法唯一定位: frn=21, name="}},
         {},
         {}},
        {"a rename with its old name moves that entry among others of its number",
         {rename(21, 10, "b.txt", 10, "c.txt")},
         {Applied{0, 0, 1, 0, false}},
         {{21, 10, "c.txt", false}},
         {{21, 10, "b.txt", false}}},
        {"a directory rename rebuilds the paths below it",
         {rename(10, 5, "Docs", 11, "Papers", true)},
         {Applied{0, 0, 1, 0, true}},
         {{10, 11, "Papers", true}},
         {{10, 5, "Docs", true}},
         [](const MftDatabase& db) { EXPECT_EQ(db.parent_dir_path_lower(10), "src\\papers"); }},
        {"a metadata change that makes a file a directory replaces the entry",
         {metadata(20, 10, "a.txt", true)},
         {Applied{0, 0, 0, 1, true}},
         {{20, 10, "a.txt", true}},
         {{20, 10, "a.txt", false}},
         [](const MftDatabase& db) { EXPECT_EQ(db.parent_dir_path_lower(20), "docs\\a.txt"); }},
        {"a metadata change of the same kind only counts",
         {metadata(21, 5, "b2.txt", false)},
         {Applied{0, 0, 0, 1, false}},
         {},
         {}},
        {"tombstones match nothing: delete then create appends a new entry",
         {remove(20, 10, "a.txt"), create(20, 10, "a.txt"), remove(20, 10, "gone.txt")},
         {Applied{1, 1, 0, 0, false}},
         {},
         {},
         [](const MftDatabase& db) {
             // The base has three files. The delete keeps its slot and the create appends another,
             // so there are four slots but three live files. Removing gone.txt matches nothing and
             // is not counted.
             EXPECT_EQ(db.files.size(), 4u);
             EXPECT_EQ(db.file_count(), 3u);
         }},
        {"a created file renamed onto a name the scan already saw leaves that one entry",
         {create(20, 10, "a.tmp"), rename(20, 10, "a.tmp", 10, "a.txt")},
         {Applied{1, 0, 1, 0, false}},
         {},
         {}},
        {"a rename onto another live name of its number removes the renamed one",
         {rename(21, 10, "b.txt", 5, "b2.txt")},
         {Applied{0, 0, 1, 0, false}},
         {},
         {{21, 10, "b.txt", false}}},
        {"a directory moved under its own subdirectory closes a cycle and is unsafe",
         {create(12, 10, "Sub", true), rename(10, 5, "Docs", 12, "Docs", true)},
         {Unsafe{"目录父链成环: frn=10"}},
         {},
         {}},
        {"a directory moved into itself is unsafe", {rename(11, 5, "src", 11, "src", true)}, {Unsafe{"目录父链成环: frn=11"}}, {}, {}},
        {"a directory under a parent the database does not hold starts a path of its own",
         {create(12, 77, "Orphan", true), rename(10, 5, "Docs", 12, "Docs", true)},
         {Applied{1, 0, 1, 0, true}},
         {{12, 77, "Orphan", true}, {10, 12, "Docs", true}},
         {{10, 5, "Docs", true}},
         [](const MftDatabase& db) { EXPECT_EQ(db.parent_dir_path_lower(10), "orphan\\docs"); }},
        {"a name of 65,535 bytes is taken", {create(40, 5, longest)}, {Applied{1, 0, 0, 0, false}}, {{40, 5, longest, false}}, {}},
        {"a name of 65,536 bytes is unsafe", {create(40, 5, longest + "n")}, {Unsafe{"文件名超过索引长度上限"}}, {}, {}},
        {"no change recounts", {}, {Applied{0, 0, 0, 0, false}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs its own database, because apply_changes alters it in place.
        auto db = base_db();
        Live expected = live_entries(*db);
        const DeltaApplyOutcome outcome = apply_changes(*db, c.changes);
        EXPECT_EQ(outcome.value, c.outcome.value);
        // After an unsafe outcome the entries are not compared, so these cases promise nothing
        // about the state the database is left in.
        if (outcome.unsafe()) continue;
        for (const auto& entry : c.removed) expected.erase(entry);
        expected.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(live_entries(*db), expected);
        // The set cannot hold duplicates, so a total above its size reveals an entry that was
        // added twice or a count that was not lowered.
        EXPECT_EQ(db->total_count(), expected.size());
        EXPECT_EQ(db->file_count() + db->dir_count(), db->total_count());
        if (c.check) c.check(*db);
    }
}

TEST(ApplyChanges, a_mapped_generation_copies_into_an_equal_database) {
    testing::ScratchDir dir;
    auto db = base_db();
    // The delete leaves a tombstone behind, so the written index has a deleted entry to carry as
    // well as live ones.
    ASSERT_TRUE(apply_changes(*db, std::vector{remove(20, 10, "a.txt")}).value.index() == 0);
    const std::string path = dir / "index.nvxs";
    ASSERT_TRUE(mmap_index::write(*db, path));
    auto mapped = MappedDatabase::open(path);
    ASSERT_TRUE(mapped) << mapped.error();
    auto copy = (*mapped)->to_mft_database();
    EXPECT_EQ(live_entries(*copy), live_entries(*db));
    // The array sizes include tombstones, so this shows that the deleted slot survives the round
    // trip and is not squeezed out.
    EXPECT_EQ(copy->files.size(), db->files.size());
    EXPECT_EQ(copy->total_count(), (*mapped)->total_count());
    EXPECT_EQ(copy->elapsed_secs(), (*mapped)->elapsed_secs());
    // Paths are compared by position, so the directories must also keep their order in the copy.
    for (uint32_t i = 0; i < copy->dirs.size(); ++i) EXPECT_EQ(copy->dir_path_lower_at(i), (*mapped)->dir_path_lower_at(i));
    // The number map must lead to the same position in both, or a lookup by number would pick
    // another directory's path.
    EXPECT_EQ(copy->dir_index_by_frn(11), (*mapped)->dir_index_by_frn(11));
}

}  // namespace
}  // namespace norvex
