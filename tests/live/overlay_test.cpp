/*
 * Checks that a ContinuousOverlay, change batches laid over a fixed base database, shows the same
 * tree, counts and search results as a database built from the changed entries. Batches go through
 * apply_changes, which returns a new overlay or an error and leaves the tree shown by the old one
 * unchanged, so a test moves its handle forward itself or through apply_all. Random batches from
 * ChangeModel look for differences from a fresh build, while the table in rule_cases pins single
 * rules with worked counts. Further tests look at paths, letter case, index bounds, concurrent
 * readers, a failing base and the memory estimate.
 */
#include "live/overlay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/unicode.hpp"
#include "db/search_detail.hpp"
#include "support/change_model.hpp"
#include "support/live_view.hpp"
#include "support/overlay_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"

namespace norvex {
namespace {

using testing::ChangeModel;
using testing::live_view;
using testing::create;
using testing::metadata;
using testing::remove;
using testing::rename;
using testing::small_tree;
using testing::TestEntry;
using Batch = std::vector<UsnChange>;
using OverlayHandle = std::shared_ptr<const ContinuousOverlay>;
using search_detail::Strategy;

// Folds the batches left to right. A failed batch marks the test as failed without stopping it,
// and the following batches go onto the last overlay that worked.
OverlayHandle apply_all(OverlayHandle overlay, const std::vector<Batch>& batches) {
    for (const Batch& batch : batches) {
        auto next = overlay->apply_changes(batch);
        EXPECT_TRUE(next) << next.error();
        if (next) overlay = *next;
    }
    return overlay;
}

// Drops the ranking but keeps duplicates, so a path returned twice differs from one returned once.
// The trailing backslash keeps a file and a directory of the same path apart.
std::multiset<std::string> result_paths(const SearchOutcome& outcome) {
    std::multiset<std::string> paths;
    for (const SearchResult& r : outcome.results) paths.insert(r.path + (r.is_dir ? "\\" : ""));
    return paths;
}

// Runs one query over a single volume with the strategy fixed by the caller. The limit of 100000
// lies far above what the trees searched through here hold, so results can be compared in full.
// After an error the test is marked failed and an empty outcome comes back.
SearchOutcome search(const DatabaseHandle& db, std::string_view query, Strategy strategy) {
    const SearchVolume volume{db, 'C', PathStyle::windows};
    auto outcome = search_detail::search_files_multi(query, std::span(&volume, 1), 100000, strategy);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : SearchOutcome{};
}

class OverlayTest : public ::testing::Test {
protected:
    OverlayHandle overlay_over(const std::vector<TestEntry>& entries) {
        return std::make_shared<const ContinuousOverlay>(testing::mapped_copy(*testing::make_db(entries, '\\'), dir_));
    }

    // Belongs to the fixture, so it outlives the overlays, which are locals of the test bodies and
    // let go of their mapped base before the directory is destroyed.
    testing::ScratchDir dir_;
};

// The model takes in the same random batches as the overlay, and a database built from it is the
// reference. State carries over from round to round, so a wrong tree would spoil the rounds after
// it; the tree comparison therefore stops the test, while counts and searches just report.
TEST_F(OverlayTest, random_changes_show_the_model_tree_and_search_like_a_fresh_build) {
    for (uint64_t seed : {1, 2, 3}) {
        ChangeModel model(seed);
        model.grow(60);
        OverlayHandle overlay = overlay_over(model.entries());
        for (int round = 0; round < 25; ++round) {
            // Batch sizes run from 1 to 9 and start again: round 8 asks for 9 changes, round 9 for
            // 1.
            const Batch batch = model.next_batch(1 + round % 9);
            auto next = overlay->apply_changes(batch);
            ASSERT_TRUE(next) << "seed " << seed << " round " << round << ": " << next.error();
            overlay = *next;

            const std::shared_ptr<MftDatabase> expected = model.database();
            const std::string step = "seed " + std::to_string(seed) + " round " + std::to_string(round);
            ASSERT_EQ(live_view(*overlay), live_view(*expected)) << step;
            EXPECT_EQ(overlay->file_count(), expected->file_count()) << step;
            EXPECT_EQ(overlay->dir_count(), expected->dir_count()) << step;
            for (std::string_view query : {"txt", "docs", "src txt", "a", "photo\\ab", "tree notes"}) {
                // The fresh build is searched once, and both strategies on the overlay must match
                // it. Order is not compared here; the ranking test below does that.
                const SearchOutcome want = search(expected, query, Strategy::Optimised);
                for (Strategy strategy : {Strategy::Optimised, Strategy::PerEntry}) {
                    const SearchOutcome got = search(overlay, query, strategy);
                    EXPECT_EQ(got.found, want.found) << step << " " << query;
                    EXPECT_EQ(result_paths(got), result_paths(want)) << step << " " << query;
                }
            }
        }
    }
}

// Keeps the order of the results, unlike result_paths, so comparing two of these lists also
// compares the ranking.
std::vector<std::string> ranked_paths(const SearchOutcome& outcome) {
    std::vector<std::string> paths;
    for (const SearchResult& r : outcome.results) paths.push_back(r.path);
    return paths;
}

// Both strategies search the same overlay, so no fresh build is needed: the per-entry algorithm is
// the reference for the optimised scan.
TEST_F(OverlayTest, the_scan_over_the_mapped_base_ranks_like_the_per_entry_algorithm) {
    ChangeModel model(5);
    model.grow(4000);
    OverlayHandle overlay = overlay_over(model.entries());
    for (int round = 0; round < 12; ++round) {
        const Batch batch = model.next_batch(40);
        overlay = apply_all(overlay, {batch});
        // The new names of renamed directories occur only in paths the overlay computed.
        std::vector<std::string> queries = {"txt", "docs src", "a", "report .jpg", "qxz"};
        // The new name is lowercased and paired with txt, so the query has one term from the
        // renamed directory and one that occurs in file names.
        for (const UsnChange& change : batch)
            if (const auto* r = std::get_if<UsnChange::Rename>(&change.value); r && r->is_dir)
                queries.push_back(unicode::lower_full(r->new_name.view()) + " txt");
        for (const std::string& query : queries) {
            // With 20 the strategies must agree on which results survive the cut and in what
            // order; 100000 leaves room for the complete list. The found count has to agree in
            // both cases.
            for (uint64_t limit : {uint64_t{20}, uint64_t{100000}}) {
                const SearchVolume volume{overlay, 'C', PathStyle::windows};
                auto want = search_detail::search_files_multi(query, std::span(&volume, 1), limit, Strategy::PerEntry);
                auto got = search_detail::search_files_multi(query, std::span(&volume, 1), limit, Strategy::Optimised);
                ASSERT_TRUE(want && got);
                EXPECT_EQ(got->found, want->found) << round << " " << query;
                EXPECT_EQ(ranked_paths(*got), ranked_paths(*want)) << round << " " << query;
            }
        }
    }
}

// One case of the overlay's rules: batches applied in order over a base, each with the error it must
// give ("" for none), then what the last overlay shows.
struct RuleCase {
    std::string what;
    std::vector<Batch> batches;
    // Runs parallel to batches: errors[b] belongs to batches[b], so both need the same length.
    std::vector<std::string> errors;
    std::vector<std::string> view;
    // Counts file slots of base and overlay together, hidden ones included, while file_count
    // covers what is still live. Deleting c.txt from the small tree leaves file_len at 3 and
    // file_count at 2.
    uint64_t file_len;
    uint64_t file_count;
    uint64_t dir_count;
    std::vector<TestEntry> base = small_tree();
    // Recorded counts of the base when they are to differ from its lengths.
    std::optional<std::pair<uint64_t, uint64_t>> base_counts = std::nullopt;
};

// Lines have the form live_view gives: d or f, a space, then the lowercased path. The root's path
// is empty, hence the first line. Comparisons are exact, so the list has to stay sorted.
const std::vector<std::string> kSmallTreeView = {
    "d ", "d docs", "d docs\\sub", "f docs\\a.txt", "f docs\\b.txt", "f docs\\sub\\c.txt"};

// Edits a copy, so kSmallTreeView stays as it is for the next case. Text in removed must occur in
// view, because erase needs a valid position. The final sort puts added lines where live_view
// lists them.
std::vector<std::string> with(std::vector<std::string> view, std::initializer_list<std::string> added,
                              std::initializer_list<std::string> removed = {}) {
    for (const std::string& r : removed) view.erase(std::find(view.begin(), view.end(), r));
    view.insert(view.end(), added);
    std::sort(view.begin(), view.end());
    return view;
}

std::vector<TestEntry> with_entry(std::vector<TestEntry> entries, TestEntry added) {
    entries.push_back(std::move(added));
    return entries;
}

// The small tree has root 5, Docs 10 below it, Sub 11 below Docs, files 20 and 21 in Docs and 22
// in Sub, so files and directories both start at 3. The three numbers after each view are
// file_len, file_count and dir_count.
std::vector<RuleCase> rule_cases() {
    // After the first batch number 20 has the live names a.txt and twin.txt, and neither is
    // gone.txt, so the rename cannot choose. The batch fails as a whole: lost.txt, listed before
    // the rename, does not appear, and file_len ends at 3 + twin.txt + kept.txt = 5.
    const std::string kAmbiguous = "rename source 无法唯一定位: frn=20, name=gone.txt";
    // A moved file takes a new slot while its old one stays hidden: moving 20 to top.txt gives
    // file_len 4 and file_count 3. Moving a directory adds no file slots, since the files below it
    // keep theirs. A file whose parent is not live shows its bare name, as c.txt does once Sub and
    // Docs are deleted.
    return {
        {"metadata changes only", {{metadata(20, 10, "a.txt"), metadata(10, 5, "Docs", true)}}, {""}, kSmallTreeView, 3, 3, 3},
        {"a create of a live file adds nothing, another name of its number adds an entry",
         {{create(20, 10, "a.txt"), create(20, 11, "a.txt")}}, {""},
         with(kSmallTreeView, {"f docs\\sub\\a.txt"}), 4, 4, 3},
        {"a delete matching no live entry changes nothing",
         {{remove(20, 11, "a.txt"), remove(20, 10, "A.txt"), remove(99, 5, "x")}}, {""}, kSmallTreeView, 3, 3, 3},
        {"a rename of a number no entry carries acts as a create",
         {{rename(30, 10, "old", 11, "New.txt")}}, {""}, with(kSmallTreeView, {"f docs\\sub\\new.txt"}), 4, 4, 3},
        {"an ambiguous rename applies nothing and the next batch still applies",
         {{create(20, 11, "twin.txt")},
          {create(40, 5, "lost.txt"), rename(20, 5, "gone.txt", 5, "x.txt")},
          {create(41, 5, "kept.txt")}},
         {"", kAmbiguous, ""}, with(kSmallTreeView, {"f docs\\sub\\twin.txt", "f kept.txt"}), 5, 5, 3},
        {"a rename without old name of a file already there changes nothing",
         {{rename(20, 0, "", 10, "a.txt")}}, {""}, kSmallTreeView, 3, 3, 3},
        {"a rename without old name moves the one live entry of its number",
         {{rename(20, 0, "", 5, "top.txt")}}, {""}, with(kSmallTreeView, {"f top.txt"}, {"f docs\\a.txt"}), 4, 3, 3},
        {"renaming a base directory moves every path below it",
         {{create(12, 11, "Deep", true), create(23, 12, "d.txt")}, {rename(10, 5, "Docs", 5, "Papers", true)}},
         {"", ""},
         {"d ", "d papers", "d papers\\sub", "d papers\\sub\\deep", "f papers\\a.txt", "f papers\\b.txt",
          "f papers\\sub\\c.txt", "f papers\\sub\\deep\\d.txt"},
         4, 4, 4},
        {"a directory moved under another keeps its subtree",
         {{create(12, 5, "Other", true)}, {rename(11, 10, "Sub", 12, "Sub", true)}}, {"", ""},
         {"d ", "d docs", "d other", "d other\\sub", "f docs\\a.txt", "f docs\\b.txt", "f other\\sub\\c.txt"}, 3, 3, 4},
        {"a directory created under no live directory takes its own name as path",
         {{create(12, 77, "Orphan", true), create(24, 12, "o.txt")}}, {""},
         with(kSmallTreeView, {"d orphan", "f orphan\\o.txt"}), 4, 4, 4},
        {"deleting a directory hides it, deleting a file and its directory hides both",
         {{remove(22, 11, "c.txt"), remove(11, 10, "Sub", true)}}, {""},
         with(kSmallTreeView, {}, {"d docs\\sub", "f docs\\sub\\c.txt"}), 3, 2, 2},
        {"a file created and deleted in one batch counts in file_len only",
         {{create(30, 5, "brief.txt"), remove(30, 5, "brief.txt")}}, {""}, kSmallTreeView, 4, 3, 3},
        {"a non-root directory that is its own parent fails every recompute by name",
         {{create(40, 5, "kept.txt")}, {remove(99, 5, "nothing", true)}}, {"", "continuous overlay 目录父链成环: frn=12"},
         with(kSmallTreeView, {"d loop", "f kept.txt"}), 4, 4, 4,
         with_entry(small_tree(), {12, 12, "Loop", true})},
        {"the root keeps the empty path through a recompute",
         {{rename(11, 10, "Sub", 5, "Top", true)}}, {""},
         {"d ", "d docs", "d top", "f docs\\a.txt", "f docs\\b.txt", "f top\\c.txt"}, 3, 3, 3},
        {"counts are floored at zero when more is hidden than the base records",
         {{remove(20, 10, "a.txt"), remove(21, 10, "B.TXT"), remove(11, 10, "Sub", true), remove(10, 5, "Docs", true)}},
         {""}, {"d ", "f c.txt"}, 3, 0, 0, small_tree(), std::pair<uint64_t, uint64_t>{1, 1}},
    };
}

TEST_F(OverlayTest, applies_each_rule_of_the_change_table) {
    for (const RuleCase& c : rule_cases()) {
        std::shared_ptr<MftDatabase> base = testing::make_db(c.base, '\\');
        // The counts are overwritten before the overlay is built. The case that uses this records
        // 1 and 1 but hides two files and two directories; in unsigned numbers 1 - 2 would wrap,
        // so both have to stop at 0.
        if (c.base_counts) {
            base->file_count_ = c.base_counts->first;
            base->dir_count_ = c.base_counts->second;
        }
        OverlayHandle overlay = std::make_shared<const ContinuousOverlay>(base);
        for (size_t b = 0; b < c.batches.size(); ++b) {
            auto next = overlay->apply_changes(c.batches[b]);
            // An empty text stands for success. After an expected failure the handle stays where
            // it was, so the next batch goes onto the last overlay that worked.
            if (c.errors[b].empty()) {
                ASSERT_TRUE(next) << c.what << " batch " << b << ": " << next.error();
                overlay = *next;
            } else {
                ASSERT_FALSE(next) << c.what << " batch " << b;
                EXPECT_EQ(next.error(), c.errors[b]) << c.what;
            }
        }
        EXPECT_EQ(live_view(*overlay), c.view) << c.what;
        EXPECT_EQ(overlay->file_len(), c.file_len) << c.what;
        EXPECT_EQ(overlay->file_count(), c.file_count) << c.what;
        EXPECT_EQ(overlay->dir_count(), c.dir_count) << c.what;
        EXPECT_EQ(overlay->total_count(), c.file_count + c.dir_count) << c.what;
    }
}

// The batch does not mention Sub, yet its path must change with Docs. The checks cover the
// resulting paths as well as the way the overlay stores them.
TEST_F(OverlayTest, a_renamed_directory_gives_its_files_the_new_parent_path) {
    OverlayHandle overlay = apply_all(overlay_over(small_tree()), {{rename(10, 5, "Docs", 5, "Papers", true)}});
    EXPECT_EQ(overlay->parent_dir_path_lower(10), "papers");
    EXPECT_EQ(overlay->parent_dir_path_lower(11), "papers\\sub");
    // The base's Sub keeps its place and gets an override; Docs is hidden and recorded anew.
    EXPECT_EQ(overlay->base_dir_path_overrides().size(), 1u);
    EXPECT_EQ(overlay->dir_records().size(), 1u);
    // Deleted directories are kept as positions in the base, so number 10 is turned into its base
    // index first.
    EXPECT_TRUE(overlay->deleted_base_dirs().contains(*overlay->base()->dir_index_by_frn(10)));
    // The query is in lower case, so this also checks that the result path keeps the letter case
    // of the rename and of the base's Sub.
    const SearchOutcome found = search(overlay, "papers c.txt", Strategy::PerEntry);
    ASSERT_EQ(found.results.size(), 1u);
    EXPECT_EQ(found.results[0].path, "C:\\Papers\\Sub\\c.txt");
}

// Directory and file names are lowercased by different rules: a capital sigma at the end of a word
// becomes U+03C2 in directory names and paths, but U+03C3 in file names. Both get the same four
// letters here, so the last one shows which rule ran.
TEST_F(OverlayTest, directory_names_take_the_final_sigma_and_file_names_do_not) {
    OverlayHandle overlay = apply_all(overlay_over(small_tree()), {{create(12, 5, "\u039f\u0394\u039f\u03a3", true), create(30, 12, "\u039f\u0394\u039f\u03a3")}});
    EXPECT_EQ(overlay->dir_records()[0].name_lower, "\u03bf\u03b4\u03bf\u03c2");
    EXPECT_EQ(overlay->parent_dir_path_lower(12), "\u03bf\u03b4\u03bf\u03c2");
    EXPECT_EQ(overlay->overlay_file(0).name_lower(), "\u03bf\u03b4\u03bf\u03c3");
}

// Three batches of five files make positions run across batch borders: overlay file 7 is the third
// file of the second batch, with number 107 and name f107.
TEST_F(OverlayTest, overlay_indexes_resolve_inside_later_batches) {
    OverlayHandle overlay = overlay_over(small_tree());
    uint64_t frn = 100;
    for (int batch = 0; batch < 3; ++batch) {
        Batch changes;
        for (int i = 0; i < 5; ++i, ++frn) changes.push_back(create(frn, 5, "f" + std::to_string(frn)));
        overlay = apply_all(overlay, {changes});
    }
    const uint64_t base_len = overlay->base()->file_len();
    ASSERT_EQ(overlay->file_len(), base_len + 15);
    for (uint64_t j = 0; j < 15; ++j) {
        const CompactEntry e = overlay->file_entry(base_len + j);
        EXPECT_EQ(e.frn, 100 + j);
        EXPECT_EQ(e.flags, kOverlayFileRecord);
        EXPECT_EQ(overlay->name(e), "f" + std::to_string(100 + j));
    }
    // Valid positions end at base_len + 14, so this is the first one past the end.
    EXPECT_THROW(overlay->file_entry(base_len + 15), InvariantError);
    CompactEntry forged = overlay->file_entry(base_len);
    // For an overlay entry name_offset is the position in the overlay's own list. With 15 files
    // the last valid value is 14, so 15 has to be rejected.
    forged.name_offset = 15;
    try {
        (void)overlay->name(forged);
        ADD_FAILURE() << "read past the overlay's files";
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "overlay file index out of bounds: 15");
    }
    // Marked as a directory record, the same 15 has to be checked against the directory records,
    // of which this overlay has none.
    forged.flags = kOverlayDirRecord;
    EXPECT_THROW((void)overlay->name_lower(forged), InvariantError);
    EXPECT_THROW((void)overlay->dir_path_lower_at(static_cast<uint32_t>(overlay->dir_len())), InvariantError);
}

TEST_F(OverlayTest, predecessors_stay_unchanged_while_successors_are_built_and_searched) {
    ChangeModel model(7);
    model.grow(200);
    OverlayHandle first = overlay_over(model.entries());
    std::vector<OverlayHandle> chain{first};
    std::vector<std::vector<std::string>> views{live_view(*first)};
    // A copy of its own, because push_back below can move the elements of views while the readers
    // are comparing.
    const std::vector<std::string> first_view = views[0];
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            // Each reader takes its own reference from the per-entry strategy. Threads 0 and 2
            // then repeat the optimised search and thread 1 the per-entry one, and the found
            // counts have to stay equal.
            const SearchOutcome want = search(first, "txt", Strategy::PerEntry);
            while (!stop) {
                if (live_view(*first) != first_view) ++failures;
                if (search(first, "txt", t % 2 ? Strategy::PerEntry : Strategy::Optimised).found != want.found) ++failures;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        chain.push_back(apply_all(chain.back(), {model.next_batch(8)}));
        views.push_back(live_view(*chain.back()));
    }
    // Set before the joins, or the readers' loops would not end. The joins in turn have to come
    // before the locals the readers capture go out of scope.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures, 0);
    // Compares each overlay with the view recorded when it was the newest, so a later batch that
    // altered an earlier overlay shows up with its position in the chain.
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(live_view(*chain[i]), views[i]) << i;
}

// A base whose file reads fail with an internal error once armed, as a broken mapping would.
class FailingBase final : public SearchDatabase {
public:
    explicit FailingBase(DatabaseHandle inner) : inner_(std::move(inner)) {}
    // Starts off, so an overlay can be built on a working base and the failure switched on and off
    // again between batches.
    std::atomic<bool> armed{false};

    uint64_t file_len() const override { return inner_->file_len(); }
    uint64_t dir_len() const override { return inner_->dir_len(); }
    // The one call that fails while armed; lengths, names and directory lookups keep working.
    CompactEntry file_entry(uint64_t i) const override {
        if (armed) throw InvariantError("internal error: file index out of range");
        return inner_->file_entry(i);
    }
    CompactEntry dir_entry(uint64_t i) const override { return inner_->dir_entry(i); }
    std::optional<uint32_t> dir_index_by_frn(uint64_t frn) const override { return inner_->dir_index_by_frn(frn); }
    std::string_view name(const CompactEntry& e) const override { return inner_->name(e); }
    std::string_view name_lower(const CompactEntry& e) const override { return inner_->name_lower(e); }
    std::string_view dir_path_lower_at(uint32_t i) const override { return inner_->dir_path_lower_at(i); }
    uint64_t total_count() const override { return inner_->total_count(); }
    uint64_t file_count() const override { return inner_->file_count(); }
    uint64_t dir_count() const override { return inner_->dir_count(); }
    double elapsed_secs() const override { return inner_->elapsed_secs(); }
    uint64_t memory_bytes() const override { return inner_->memory_bytes(); }

private:
    // The string views handed out above come from this database, and the shared handle keeps it
    // alive as long as the wrapper.
    DatabaseHandle inner_;
};

// After a batch ends in an exception, the overlay refuses further changes rather than work with a
// scratch table the failure may have left half done. Reading it still works.
TEST_F(OverlayTest, an_internal_error_poisons_the_scratch_for_the_rest_of_the_chain) {
    auto base = std::make_shared<FailingBase>(testing::make_db(small_tree(), '\\'));
    OverlayHandle overlay = apply_all(std::make_shared<const ContinuousOverlay>(base), {{create(30, 5, "x.txt")}});
    // Taken while the scratch table is still counted. At 32 bytes for each of 10,000 numbers, the
    // estimate has to drop by at least 320,000 bytes after the failure.
    const MemoryEstimate healthy = overlay->memory_usage();

    base->armed = true;
    // Creating a file makes the overlay read file entries of the base, and the exception thrown
    // there has to arrive as an error result with its text unchanged.
    auto failed = overlay->apply_changes(Batch{create(31, 5, "y.txt")});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "internal error: file index out of range");
    base->armed = false;

    // The base works again, yet a file, a directory and even an empty batch are refused, so the
    // error comes from the overlay's own state.
    for (const Batch& batch : {Batch{create(32, 5, "z.txt")}, Batch{create(12, 5, "D", true)}, Batch{}}) {
        auto later = overlay->apply_changes(batch);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), "continuous overlay 文件候选 scratch 锁已损坏");
    }
    // The scratch table (reserved for 10,000 numbers) leaves the estimate; the overlay still reads.
    EXPECT_GE(healthy.bytes - overlay->memory_usage().bytes, 32u * 10000);
    EXPECT_EQ(live_view(*overlay), with(kSmallTreeView, {"f x.txt"}));
}

TEST_F(OverlayTest, memory_usage_counts_the_overlay_and_never_the_base) {
    OverlayHandle empty = overlay_over(small_tree());
    const MemoryEstimate start = empty->memory_usage();
    EXPECT_EQ(start.entries, 0u);
    // The floor for the growth below is 64 + 100 + 96 + 16 + 8 + 16 = 300 bytes, where 100 is the
    // 50-letter name and its lowercase copy. The bitmaps come on top, so it is a lower bound.
    OverlayHandle grown = apply_all(empty, {{create(30, 5, std::string(50, 'n')), create(12, 5, "Dir", true),
                                             remove(20, 10, "a.txt"), remove(11, 10, "Sub", true)}});
    const MemoryEstimate after = grown->memory_usage();
    // One file, one record, one hidden base file and one hidden base directory.
    EXPECT_EQ(after.entries, 4u);
    // The file's 64 bytes and both names, the record's 96 and more, the number map's 16, the hidden
    // directory's 8, the batch handle's 16 and the bitmaps'.
    EXPECT_GE(after.bytes - start.bytes, 64u + 100 + 96 + 16 + 8 + 16);
    // The batch must not be charged to the overlay it was applied to.
    EXPECT_EQ(empty->memory_usage().bytes, start.bytes);
}

}  // namespace
}  // namespace norvex
