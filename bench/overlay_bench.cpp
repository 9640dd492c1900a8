// Times the continuous overlay over a mapped generation of a synthetic tree: applying batches of file
// changes to an empty overlay and to one already holding 40,000 changes, moving a directory near the
// root (every directory path recomputed), searching the overlay beside its base alone, and compacting
// the overlay beside committing the base database as a generation.
//
//   build/bench/overlay_bench [entries] [directory]     (defaults: 1000000, the system's temp dir)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/db_builder.hpp"
#include "db/search.hpp"
#include "live/compaction.hpp"
#include "live/overlay.hpp"
#include "store/generation.hpp"
#include "store/mmap_index.hpp"
#include "support/fail.hpp"
#include "support/synthetic_tree.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace {

using norvex::bench::best_of;
using norvex::bench::die_unless;
using norvex::bench::median_of;
using norvex::bench::or_die;
using norvex::ContinuousOverlay;
using norvex::UsnChange;
using OverlayHandle = std::shared_ptr<const ContinuousOverlay>;

// File changes over the base: creates of new numbers, renames in place and deletes of base files, in
// turn; each base file is touched at most once across all batches drawn from one source.
class ChangeSource {
public:
    // The fixed seed makes runs over the same base draw the same changes with the same standard
    // library. The base must outlive the source, which keeps only a reference to it.
    explicit ChangeSource(const norvex::SearchDatabase& base) : base_(base), random_(42) {
        for (uint64_t i = 0; i < base.file_len(); ++i) order_.push_back(i);
        // Shuffling scatters the touched files over the whole base, so that a batch is not a run
        // of neighbouring entries.
        std::shuffle(order_.begin(), order_.end(), random_);
        // The base needs at least one directory, its root included, since batch() picks the parent
        // of each created file from this list.
        for (uint64_t i = 0; i < base.dir_len(); ++i) dirs_.push_back(base.dir_entry(i).frn);
    }

    // Batches from one source share no base file and no created number, so a later batch can go on
    // an empty overlay or on top of one that already holds an earlier batch.
    std::vector<UsnChange> batch(size_t size) {
        std::vector<UsnChange> out;
        out.reserve(size);
        while (out.size() < size) {
            // The kind follows the position in the batch: 10 changes give 4 creates, 3 renames and
            // 3 deletes.
            const int kind = static_cast<int>(out.size() % 3);
            if (kind == 0) {
                const uint64_t parent = dirs_[std::uniform_int_distribution<size_t>(0, dirs_.size() - 1)(random_)];
                // Braced initialisers run left to right, so the name is built after the increment:
                // the first file has number 1099511627776 and is called new-1099511627777.txt.
                out.push_back({UsnChange::Create{next_frn_++, parent, "new-" + std::to_string(next_frn_) + ".txt", false}});
                continue;
            }
            // Renames and deletes use up base files for good. The six batches main draws take
            // 140,003 of them, so the base must hold at least that many files; a larger or
            // additional batch raises that minimum.
            const norvex::CompactEntry e = base_.file_entry(order_[next_base_++]);
            const std::string name(base_.name(e));
            if (kind == 1)
                out.push_back({UsnChange::Rename{e.frn, e.parent_frn, name, e.parent_frn, "renamed-" + name, false}});
            else
                out.push_back({UsnChange::Delete{e.frn, e.parent_frn, name, false}});
        }
        return out;
    }

private:
    const norvex::SearchDatabase& base_;
    std::mt19937_64 random_;
    std::vector<uint64_t> order_;
    std::vector<uint64_t> dirs_;
    size_t next_base_ = 0;
    // Counts on across batches, so no two creates share a number. They are new to the base as long
    // as its own numbers stay below 2^40.
    uint64_t next_frn_ = uint64_t{1} << 40;
};

// The overlay passed in is const and the changes come back as another handle, so repeated timed
// runs all start from the same state.
OverlayHandle applied(const OverlayHandle& overlay, const std::vector<UsnChange>& batch) {
    return or_die(overlay->apply_changes(batch), "apply_changes");
}

// The synthetic tree as a Windows volume shows it: the same entries in the same order under a root named
// ".", paths joined with '\\', as the overlay joins them.
std::shared_ptr<norvex::MftDatabase> as_windows_volume(const norvex::MftDatabase& db) {
    norvex::MftDatabaseBuilder builder;
    auto add = [&](const norvex::CompactEntry& e, bool is_dir) {
        const std::string_view name = db.name(e);
        // An entry whose name starts with '/' is taken for the root and becomes "."; the empty
        // check must come first, as it guards name[0].
        die_unless(builder.add(e.frn, e.parent_frn, !name.empty() && name[0] == '/' ? "." : name, is_dir), "add");
    };
    // Directories go in before files, each in stored order, which keeps the order of the source
    // database.
    for (const norvex::CompactEntry& e : db.dirs) add(e, true);
    for (const norvex::CompactEntry& e : db.files) add(e, false);
    return or_die(builder.finish('\\', 0.0), "finish");
}

// The directory directly below the root with the most directories below it.
norvex::CompactEntry top_directory(const norvex::SearchDatabase& db) {
    // The keys are views into the database's own path text, so the map must not outlive db.
    std::unordered_map<std::string_view, uint64_t> below;
    for (uint64_t i = 0; i < db.dir_len(); ++i) {
        const std::string_view path = db.dir_path_lower_at(static_cast<uint32_t>(i));
        // Counts each directory under its first path component: "usr\lib\x" adds to "usr", and so
        // does "usr" itself, because find then gives npos and substr keeps the whole path. The
        // empty path is skipped.
        if (!path.empty()) ++below[path.substr(0, path.find('\\'))];
    }
    std::string_view best;
    // The lookup of best only happens once best is a key of the map, so it never inserts during
    // the iteration. On a tie the first one visited stays.
    for (const auto& [top, count] : below)
        if (best.empty() || count > below[best]) best = top;
    // The component is also the full path of the directory directly below the root, so an exact
    // match finds its entry.
    for (uint64_t i = 0; i < db.dir_len(); ++i)
        if (db.dir_path_lower_at(static_cast<uint32_t>(i)) == best) return db.dir_entry(i);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::string temp = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    // The process id gives runs going on at the same time separate directories.
    const std::string dir =
        norvex::sys::join_path(temp, "norvex-overlay-bench-" + std::to_string(norvex::sys::current_process_id()));

    // The database stays in memory beside its mapped copy because the plain commit at the end is
    // timed on it.
    const auto db = as_windows_volume(*norvex::bench::make_synthetic_database(entries));
    const std::string base_path = norvex::sys::join_path(dir, "base.nvxs");
    or_die(norvex::mmap_index::write(*db, base_path), "write base");
    const norvex::DatabaseHandle base = or_die(norvex::MappedDatabase::open(base_path), "open base");
    std::printf("mapped base: %llu entries (%llu files, %llu dirs)\n", static_cast<unsigned long long>(base->total_count()),
                static_cast<unsigned long long>(base->file_len()), static_cast<unsigned long long>(base->dir_len()));

    ChangeSource source(*base);
    const auto empty = std::make_shared<const ContinuousOverlay>(base);
    // Drawn first, so the batches timed below never touch a file these 40,000 changes already
    // renamed or deleted.
    const OverlayHandle held = applied(empty, source.batch(40'000));
    std::printf("\n%-34s %12s %12s\n", "apply file changes (best of 5)", "empty ms", "40k held ms");
    for (size_t size : {size_t{10}, size_t{10'000}, size_t{100'000}}) {
        // Drawn outside the timed calls, and both overlays get the same batch.
        const std::vector<UsnChange> batch = source.batch(size);
        const double on_empty = best_of(5, [&] { applied(empty, batch); });
        const double on_held = best_of(5, [&] { applied(held, batch); });
        std::printf("%-34s %12.2f %12.2f\n", (std::to_string(size) + " changes").c_str(), on_empty, on_held);
    }

    const norvex::CompactEntry top = top_directory(*base);
    const std::string top_name(base->name(top));
    // The parent stays the same and only the name changes, which is enough to alter the path of
    // every directory underneath.
    const std::vector<UsnChange> move = {
        {UsnChange::Rename{top.frn, top.parent_frn, top_name, top.parent_frn, top_name + "-moved", true}}};
    // Declared outside the lambda so that the overrides of the last run can be counted after the
    // timing.
    OverlayHandle moved;
    const double move_ms = best_of(3, [&] { moved = applied(empty, move); });
    std::printf("\ndirectory moved near the root: %.1f ms (%zu of %llu directory paths changed)\n", move_ms,
                moved->base_dir_path_overrides().size(), static_cast<unsigned long long>(base->dir_len()));

    // Built on the empty overlay, so the searches see exactly these 10,000 changes over the base.
    const OverlayHandle searched = applied(empty, source.batch(10'000));
    std::printf("\n%-20s %10s %12s %12s %8s\n", "query (median of 11)", "found", "base ms", "overlay ms", "ratio");
    for (const char* query : {"e", "rep", "ule_4242", "src report", "qxzjvwkq"}) {
        const std::vector<norvex::SearchVolume> on_base = {{base, 'C', norvex::PathStyle::windows}};
        const std::vector<norvex::SearchVolume> on_overlay = {{searched, 'C', norvex::PathStyle::windows}};
        uint64_t found = 0;
        const double base_ms = median_of(11, [&] { or_die(norvex::search_files_multi(query, on_base, 100), "search"); });
        const double overlay_ms = median_of(11, [&] {
            // The found column is the overlay's count; the base's own may differ, since the
            // changes add, rename and delete names.
            found = or_die(norvex::search_files_multi(query, on_overlay, 100), "search").found;
        });
        std::printf("%-20s %10llu %12.2f %12.2f %8.2f\n", query, static_cast<unsigned long long>(found), base_ms,
                    overlay_ms, overlay_ms / base_ms);
    }

    const norvex::IndexCompatibility compatibility = norvex::current_compatibility();
    const norvex::VolumeCacheIdentity identity = norvex::VolumeCacheIdentity::make("C:\\", "bench", {});
    const OverlayHandle compacted = applied(empty, source.batch(50'000));
    const norvex::GenerationStore store(norvex::sys::join_path(dir, "store"));
    int id = 0;
    // Every call gives a fresh id, so repeated commits to the one store never reuse a generation
    // name. The increment runs before the later cast, so "g-3" also carries the number 3.
    auto metadata = [&] {
        return norvex::GenerationMetadata{"g-" + std::to_string(++id), compatibility, identity, std::nullopt,
                                          static_cast<uint64_t>(id), "", 0};
    };
    const double commit_ms = best_of(3, [&] { die_unless(store.commit_with_fault(*db, metadata()), "commit"); });
    const double compact_ms = best_of(3, [&] {
        norvex::GenerationMetadata m = metadata();
        die_unless(norvex::commit_compact(store, *compacted, m), "commit_compact");
    });
    std::printf("\ncommit of the base database     %8.1f ms\ncompaction of base + 50k changes %8.1f ms (%.2f times)\n",
                commit_ms, compact_ms, compact_ms / commit_ms);

    (void)norvex::sys::remove_tree(dir);
    return 0;
}
