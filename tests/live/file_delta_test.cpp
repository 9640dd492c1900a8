/*
 * Compares two ways of applying a batch of file changes to an index: the writer that makes a new
 * index file from a mapped base, and apply_changes on an in-memory copy of that base. Databases
 * are reduced to sets of number, parent, name and directory flag, so record order plays no part
 * and counts are checked separately. The fixture tests use a small hand-made base with
 * hand-written expectations. The model tests take the expected tree from a generated sequence of
 * changes, over a base that already shows the first part of the batch.
 */
#include "live/file_delta.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "live/apply_changes.hpp"
#include "support/change_model.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "sys/files.hpp"

namespace norvex {
namespace {

using Live = std::set<std::tuple<uint64_t, uint64_t, std::string, bool>>;

// The directory flag comes from the table an entry is read from, and names are copied so that the
// set outlives the database. Being a set, it folds duplicates: the two d.txt records of number 23
// appear once here, so a record too many shows only in file_count or file_len.
Live live_entries(const SearchDatabase& db) {
    Live live;
    for (uint64_t i = 0; i < db.file_len(); ++i)
        if (auto e = db.file_entry(i); !db.entry_is_deleted(e)) live.emplace(e.frn, e.parent_frn, std::string(db.name(e)), false);
    for (uint64_t i = 0; i < db.dir_len(); ++i)
        if (auto e = db.dir_entry(i); !db.entry_is_deleted(e)) live.emplace(e.frn, e.parent_frn, std::string(db.name(e)), true);
    return live;
}

UsnChange create(uint64_t frn, uint64_t parent, std::string name, bool is_dir = false) {
    return {UsnChange::Create{frn, parent, std::move(name), is_dir}};
}
// The fixed false marks the change as a file's, here and in rename and metadata; a directory's
// change of these kinds has to be spelled out by the test.
UsnChange remove(uint64_t frn, uint64_t parent, std::string name) { return {UsnChange::Delete{frn, parent, std::move(name), false}}; }
// A rename whose old name is not known is passed with old parent 0 and an empty old name, so the
// entry has to be found without them.
UsnChange rename(uint64_t frn, uint64_t old_parent, std::string old_name, uint64_t parent, std::string name) {
    return {UsnChange::Rename{frn, old_parent, std::move(old_name), parent, std::move(name), false}};
}
UsnChange metadata(uint64_t frn, uint64_t parent, std::string name) { return {UsnChange::Metadata{frn, parent, std::move(name), false}}; }

class FileDelta : public ::testing::Test {
protected:
    void SetUp() override {
        // A file with two names (21) and one listed twice under one name (23), as an older writer could leave.
        auto db = testing::make_db({{5, 5, ".", true},
                                    {10, 5, "Docs", true},
                                    {20, 10, "a.txt", false},
                                    {21, 10, "b.txt", false},
                                    {21, 5, "b2.txt", false},
                                    {22, 10, "gone.txt", false},
                                    {23, 10, "d.txt", false},
                                    {23, 10, "d.txt", false}},
                                   '\\');
        // Index 3 counts files alone, in the order listed above: 20, 21, 21, 22. A file added
        // before gone.txt would shift it.
        db->files[3].flags |= kEntryDeleted;  // gone.txt: a tombstone
        db->record_counts();
        // The tombstone keeps its record but leaves the count: 6 file records give a file_count_
        // of 5, with d.txt counted twice. The total is derived from this value, so it has to be
        // set afterwards.
        db->file_count_ = db->files.size() - 1;
        db->total_count_ = db->file_count_ + db->dir_count_;
        ASSERT_TRUE(mmap_index::write(*db, dir / "base.nvxs"));
        base = MappedDatabase::open(dir / "base.nvxs").value();
    }

    // The delta written and reopened, or the writer's error. The length and checksum the writer returns
    // are the file's, as the store measures them.
    Result<std::shared_ptr<const MappedDatabase>> delta(const std::vector<UsnChange>& changes) {
        // A new number for each call gives each delta its own file, so one that a test still has
        // mapped is not written over.
        const std::string path = dir / ("delta-" + std::to_string(++written) + ".nvxs");
        auto data = write_file_delta_index(path, *base, changes);
        if (!data) return std::move(data).take_error();
        EXPECT_EQ(data->length, sys::query_status(path).value()->size);
        EXPECT_EQ(data->checksum, checksum_file(path).value());
        return MappedDatabase::open(path);
    }

    // Declared before base and so destroyed after it: the fixture lets go of the mapped file
    // before the directory object goes.
    testing::ScratchDir dir;
    std::shared_ptr<const MappedDatabase> base;
    int written = 0;
};

// Each case is judged twice: against the base with removed taken out and added put in, and against
// what apply_changes makes of the same batch. The first catches a mistake that both ways share.
TEST_F(FileDelta, holds_the_live_entries_the_in_memory_apply_gives) {
    struct Case {
        std::string what;
        std::vector<UsnChange> changes;
        Live added;
        Live removed;
        // Records appended to the file table, which is not the number of Create changes: a file
        // created and deleted in one batch gives 0, and a rename that finds no live entry gives 1.
        uint64_t creates;
    };
    // The longest name the writer takes; the refusal test below adds one byte and expects an
    // error.
    const std::string longest(65535, 'n');
    // Added and removed describe the net effect on the live set, not single changes. In the case
    // where number 20 is renamed to moved.txt and then created again as a.txt, the old tuple
    // leaves and comes back, so removed is empty and only moved.txt is added, though one record is
    // appended.
    const Case cases[] = {
        {"create then delete leaves nothing", {create(30, 10, "t.txt"), remove(30, 10, "t.txt")}, {}, {}, 0},
        {"create then rename creates one entry at the new place",
         {create(30, 10, "t.txt"), rename(30, 10, "t.txt", 5, "u.txt")},
         {{30, 5, "u.txt", false}},
         {},
         1},
        {"a create of an entry the base shows adds nothing", {create(20, 10, "a.txt")}, {}, {}, 0},
        {"a reused number: the delete reaches the old entry, the create appends",
         {remove(20, 10, "a.txt"), create(20, 5, "new.txt")},
         {{20, 5, "new.txt", false}},
         {{20, 10, "a.txt", false}},
         1},
        {"a reused number: the rename moves the old entry, the create appends",
         {rename(20, 10, "a.txt", 5, "moved.txt"), create(20, 10, "a.txt")},
         {{20, 5, "moved.txt", false}},
         {},
         1},
        {"rename then delete deletes the entry at the old place",
         {rename(21, 10, "b.txt", 10, "c.txt"), remove(21, 10, "c.txt")},
         {},
         {{21, 10, "b.txt", false}},
         0},
        {"a rename without its old name already shown changes nothing", {rename(20, 0, "", 10, "a.txt")}, {}, {}, 0},
        {"a rename without its old name moves the one live entry",
         {rename(20, 0, "", 5, "z.txt")},
         {{20, 5, "z.txt", false}},
         {{20, 10, "a.txt", false}},
         0},
        {"a rename without its old name and no live entry creates one", {rename(40, 0, "", 5, "n.txt")}, {{40, 5, "n.txt", false}}, {}, 1},
        {"a delete that matches nothing changes nothing", {remove(20, 10, "other.txt"), remove(22, 10, "gone.txt")}, {}, {}, 0},
        {"a created file renamed onto a name the base shows leaves that one entry",
         {create(20, 10, "a.tmp"), rename(20, 10, "a.tmp", 10, "a.txt")},
         {},
         {},
         0},
        {"a name of 65,535 bytes is taken", {create(41, 5, longest)}, {{41, 5, longest, false}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = delta(c.changes);
        ASSERT_TRUE(written) << written.error();
        // The first star opens the Result, the second the shared pointer; written keeps the
        // mapping alive for the rest of the iteration.
        const MappedDatabase& db = **written;
        Live expected = live_entries(*base);
        for (const auto& entry : c.removed) expected.erase(entry);
        expected.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(live_entries(db), expected);

        // A fresh copy for each case, because apply_changes alters it in place while base has to
        // stay as it was for the next case.
        auto applied = base->to_mft_database();
        ASSERT_FALSE(apply_changes(*applied, c.changes).unsafe());
        EXPECT_EQ(live_entries(db), live_entries(*applied));

        // Deletes and renames reuse the record they find, tombstones included in the length: a
        // batch that deletes a.txt and creates new.txt takes the file table from 6 records to 7,
        // not back to 6.
        EXPECT_EQ(db.file_len(), base->file_len() + c.creates);
        EXPECT_EQ(db.file_count(), applied->file_count());
        EXPECT_EQ(db.dir_count(), base->dir_count());
        EXPECT_EQ(db.total_count(), applied->total_count());
    }
}

// The exact text matters, since its numbers tell why an entry could not be placed. Number 21 has
// two live names, so without an old name it gives 2 active and 0 exact entries; number 23 matches
// its old name twice and gives 2 exact. When both 21 and 23 fail in one batch, the ambiguous
// target of 23 is reported although it comes later. A directory change refuses the batch even when
// it follows a file change.
TEST_F(FileDelta, refuses_what_it_cannot_place_before_writing) {
    const std::string longest(65535, 'n');
    const std::pair<std::vector<UsnChange>, std::string> cases[] = {
        {{create(30, 10, "sub", true)}, "mmap 流式同步目前仅接受文件 create/delete/rename/move/metadata"},
        {{metadata(10, 5, "Docs"), UsnChange{UsnChange::Metadata{10, 5, "Docs", true}}},
         "mmap 流式同步目前仅接受文件 create/delete/rename/move/metadata"},
        {{rename(21, 0, "", 10, "c.txt")}, "rename source 无法按 FRN 唯一定位: frn=21, active_entries=2, exact_entries=0"},
        {{rename(23, 10, "d.txt", 10, "e.txt")}, "rename source 无法按 FRN 唯一定位: frn=23, active_entries=2, exact_entries=2"},
        {{rename(23, 0, "", 10, "d.txt")}, "rename final path 无法唯一定位: frn=23, target_entries=2"},
        {{rename(21, 0, "", 10, "c.txt"), rename(23, 0, "", 10, "d.txt")}, "rename final path 无法唯一定位: frn=23, target_entries=2"},
        {{create(41, 5, longest + "n")}, "增量文件名过长"},
    };
    for (const auto& [changes, error] : cases) {
        SCOPED_TRACE(error);
        auto written = delta(changes);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), error);
    }
}

// Neither change may leave a trace: 20 is a live file of the base, and 99 is a number the base
// does not have.
TEST_F(FileDelta, a_batch_of_metadata_changes_keeps_every_section) {
    auto written = delta({metadata(20, 10, "a.txt"), metadata(99, 5, "x")});
    ASSERT_TRUE(written) << written.error();
    const FlatView before = *base->flat_view(), after = *(*written)->flat_view();
    EXPECT_EQ(after.names, before.names);
    EXPECT_EQ(after.names_lower, before.names_lower);
    EXPECT_EQ(after.dir_path_arena, before.dir_path_arena);
    // This has to stop the test, as the comparison below reads as many bytes from the old table as
    // the new one has.
    ASSERT_EQ(after.files.size(), before.files.size());
    // Comparing bytes also covers the fields of an entry that live_entries leaves out.
    EXPECT_EQ(0, std::memcmp(after.files.data(), before.files.data(), after.files.size_bytes()));
    EXPECT_EQ(0, std::memcmp(after.dirs.data(), before.dirs.data(), after.dirs.size_bytes()));
    EXPECT_EQ((*written)->file_count(), base->file_count());
    // The header holds the build time as the bits of a double, so it is cast back before it is
    // compared.
    EXPECT_EQ(std::bit_cast<double>((*written)->header().build_secs_bits), 0.0);
}

// Gives the same tuples as live_entries, so that a model and a database can be compared directly.
Live model_entries(const testing::ChangeModel& model) {
    Live live;
    for (const testing::TestEntry& e : model.entries()) live.emplace(e.frn, e.parent_frn, e.name, e.is_dir);
    return live;
}

// The lower-case path of every live entry, as its directories' path index spells it.
std::multiset<std::string> live_paths(const SearchDatabase& db) {
    // A multiset, so two live entries with the same path count as two.
    std::multiset<std::string> paths;
    auto add = [&](const CompactEntry& e) {
        // The parent's path is looked up by number in the path index. A moved directory whose
        // descendants kept their old paths there would pass live_entries, which sees only parent
        // numbers, but fail here. The bar keeps the two parts apart: without it "a" with "bc"
        // would equal "ab" with "c".
        if (!db.entry_is_deleted(e)) paths.insert(std::string(db.parent_dir_path_lower(e.parent_frn)) + "|" + std::string(db.name_lower(e)));
    };
    for (uint64_t i = 0; i < db.file_len(); ++i) add(db.file_entry(i));
    for (uint64_t i = 0; i < db.dir_len(); ++i) add(db.dir_entry(i));
    return paths;
}

uint64_t live_files(const Live& live) {
    return static_cast<uint64_t>(std::count_if(live.begin(), live.end(), [](const auto& e) { return !std::get<3>(e); }));
}

// Rounds of a model whose base of each round is taken part-way through the round's batch; check gets the
// base, the whole batch and the model at the end of it.
template <class Check>
void for_each_round_over_a_base_part_way(testing::ChangeMix mix, Check check) {
    // Four seeds of 20 rounds make 80 calls of check, and the trace names the seed and round that
    // failed.
    for (uint64_t seed : {11, 12, 13, 14}) {
        testing::ChangeModel model(seed, mix);
        model.grow(50);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            std::vector<UsnChange> batch = model.next_batch(round % 4);
            // Has to be taken between the two next_batch calls: the base then shows the changes in
            // batch so far but none of those in rest. The model is not reset, so each round goes
            // on from the tree the last one left.
            const std::shared_ptr<MftDatabase> base = model.database();
            const std::vector<UsnChange> rest = model.next_batch(1 + round % 7);
            batch.insert(batch.end(), rest.begin(), rest.end());
            check(*base, batch, model);
            // A failed ASSERT inside check returns from check alone, so the rounds have to be
            // stopped here.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// The base of a sync is scanned after its checkpoint was taken, so it may already show the first part of
// the batch read from there: both paths must still arrive at the tree the journal describes, record numbers
// reused included. Such a base is a scan, which gives one name per file record, so the model makes no second
// names: with several names of one number in the base, a rename the base already shows has no place to start
// from, and both paths refuse it. Every later base is a generation committed at its own checkpoint.
TEST(FileDeltaModel, a_file_batch_over_a_base_taken_part_way_through_it_gives_the_model_tree_both_ways) {
    const IndexCompatibility compatibility = compatibility_for("win32");
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make("C:\\", "NTFS:1", {});
    testing::ScratchDir dir;
    const GenerationStore store(dir / "store");
    // Counts on across the seeds, unlike the round of the loop, so generation ids and base files
    // stay distinct in the one store they share.
    int round = 0;
    for_each_round_over_a_base_part_way(
        {.directories = false, .reuse_numbers = true, .second_names = false},
        [&](const MftDatabase& scanned, const std::vector<UsnChange>& batch, const testing::ChangeModel& model) {
            const Live want = model_entries(model);
            const std::string base_path = dir / ("base-" + std::to_string(++round) + ".nvxs");
            ASSERT_TRUE(mmap_index::write(scanned, base_path));
            const std::shared_ptr<const MappedDatabase> base = MappedDatabase::open(base_path).value();

            const std::string id = "g-" + std::to_string(round);
            auto delta = commit_file_delta(store, *base, batch, {id, compatibility, identity, std::nullopt, 2, {}, 0});
            ASSERT_TRUE(delta) << delta.error();
            auto reloaded = store.load_latest_mapped(compatibility, identity);
            ASSERT_TRUE(reloaded) << reloaded.error();
            // Without this an older generation could be loaded and its tree compared in place of
            // the one just committed.
            ASSERT_EQ(reloaded->metadata.generation_id, id);
            EXPECT_EQ(live_entries(*reloaded->database), want) << "file delta";
            // The set would hide a file recorded twice, as when a create the base already shows is
            // appended again; the count would not.
            EXPECT_EQ(reloaded->database->file_count(), live_files(want)) << "file delta";

            auto copy = base->to_mft_database();
            const DeltaApplyOutcome applied = apply_changes(*copy, batch);
            // The message is evaluated only when the assertion fails, that is, when unsafe() is
            // not null.
            ASSERT_EQ(applied.unsafe(), nullptr) << applied.unsafe()->message;
            EXPECT_EQ(live_entries(*copy), want) << "in-memory apply";
            EXPECT_EQ(copy->file_count(), live_files(want)) << "in-memory apply";
        });
}

// Directory changes go to the in-memory apply alone; its copy must also arrive at the model's tree, paths
// of the directories included.
TEST(FileDeltaModel, a_batch_with_directories_over_a_base_taken_part_way_through_it_gives_the_model_tree) {
    for_each_round_over_a_base_part_way(
        {.directories = true, .reuse_numbers = true, .second_names = false},
        [&](const MftDatabase& scanned, const std::vector<UsnChange>& batch, const testing::ChangeModel& model) {
            const Live want = model_entries(model);
            // The scanned database is const and apply_changes works in place, so the batch goes to
            // a copy.
            MftDatabase copy = scanned;
            const DeltaApplyOutcome applied = apply_changes(copy, batch);
            ASSERT_EQ(applied.unsafe(), nullptr) << applied.unsafe()->message;
            EXPECT_EQ(live_entries(copy), want);
            EXPECT_EQ(copy.dir_count(), want.size() - live_files(want));
            // The model's database is asked for again here, at the end of the batch, so its paths
            // are the final ones and not those of the scanned base.
            EXPECT_EQ(live_paths(copy), live_paths(*model.database()));
        });
}

}  // namespace
}  // namespace norvex
