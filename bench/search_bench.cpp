// Times search_files_multi over synthetic databases, beside a plain parallel pass that reads the bytes a
// search must read (entry records, lower-case names, directory paths) and looks for the token with
// memmem: the memory-speed bound the search is measured against.
//
//   build/bench/search_bench [entries ...]     (default: 1000000 10000000)
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "db/search.hpp"
#include "support/synthetic_tree.hpp"
#include "support/timing.hpp"

namespace {

using norvex::bench::median_of;
using norvex::bench::TreeShape;

constexpr int kRuns = 11;
using norvex::bench::Clock;
using norvex::bench::ms_since;

uint64_t memmem_pass(const norvex::FlatView& v, const std::string& token) {
    std::atomic<uint64_t> hits{0};
    auto scan = [&](std::span<const norvex::CompactEntry> entries) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 8192), [&](const auto& r) {
            uint64_t local = 0;
            for (size_t i = r.begin(); i < r.end(); ++i) {
                const auto& e = entries[i];
                local += memmem(v.names_lower.data() + e.lower_offset, e.lower_len, token.data(), token.size()) != nullptr;
            }
            hits += local;
        });
    };
    scan(v.files);
    scan(v.dirs);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, v.dir_path_index.size(), 8192), [&](const auto& r) {
        uint64_t local = 0;
        for (size_t i = r.begin(); i < r.end(); ++i) {
            const auto& p = v.dir_path_index[i];
            local += memmem(v.dir_path_arena.data() + p.offset, p.length, token.data(), token.size()) != nullptr;
        }
        hits += local;
    });
    return hits;
}

struct Query {
    const char* label;
    std::string text;
};

// One letter typed 32,000 times (a 63 kB query): each repeat must not cost a search of its own.
std::string repeated_letter_query() {
    std::string query;
    for (int i = 0; i < 32000; ++i) query += i ? " a" : "a";
    return query;
}

// The deep shape's words are chosen so that these cover the query shapes that cost differently: a token
// in nearly every entry, in most directory paths, in few names, in nothing, in paths only, non-ASCII.
std::vector<Query> queries_for(TreeShape shape) {
    if (shape == TreeShape::shallow)
        return {{"1 letter", "e"}, {"common 3 letters", "rep"}, {"rare 8 letters", "ule_4242"},
                {"two tokens", "src report"}, {"no match", "qxzjvwkq"}, {"'a' x 32,000", repeated_letter_query()}};
    return {{"1 letter", "e"},
            {"common word", "report"},
            {"rare token", "ule_4242"},
            {"no match", "qxzjvwkq"},
            {"2 tokens, 1st in paths", "src report"},
            {"3 tokens, 1st in paths", "src report lib"},
            {"2 tokens, 1st in all", "tree report"},
            {"paths only", "node_modules"},
            {"non-ASCII", "übung"},
            {"'a' x 32,000", repeated_letter_query()}};
}

void run_size(TreeShape shape, uint64_t entries) {
    const auto built = Clock::now();
    auto db = norvex::bench::make_synthetic_database(entries, shape);
    const double build_ms = ms_since(built);
    const auto view = *db->flat_view();
    const double bytes = static_cast<double>(view.files.size_bytes() + view.dirs.size_bytes() +
                                             view.names_lower.size() + view.dir_path_arena.size() +
                                             view.dir_path_index.size_bytes());
    std::printf("\n%s shape, %llu entries (%zu files, %zu dirs), built in %.0f ms (%.2f M entries/s), %.0f MB scanned "
                "per query, median of %d runs\n",
                norvex::bench::shape_name(shape), static_cast<unsigned long long>(db->total_count()), view.files.size(), view.dirs.size(), build_ms,
                static_cast<double>(db->total_count()) / build_ms / 1000.0, bytes / 1e6, kRuns);
    std::printf("%-24s %10s %10s %10s %10s %8s %8s\n", "query", "found", "search ms", "bound ms", "GB/s", "ratio",
                "cpu ms");

    const std::vector<norvex::SearchVolume> volumes = {{db, '/'}};
    // The first search derives the tables every later search reads; timed apart so that the medians and
    // the cpu column are those of a search alone.
    const auto derived = Clock::now();
    if (!norvex::search_files_multi("qxzjvwkq", volumes, 100)) std::abort();
    const double derive_ms = ms_since(derived);
    const double derived_bytes =
        static_cast<double>(db->file_parent_dirs().size_bytes() + db->file_runs().size_bytes() +
                            db->dir_separator_counts('/').size_bytes());
    std::printf("first search %.0f ms (derives the search tables: %.1f bytes per entry)\n", derive_ms,
                derived_bytes / static_cast<double>(db->total_count()));
    for (const Query& q : queries_for(shape)) {
        uint64_t found = 0;
        const std::clock_t cpu_start = std::clock();
        const double search_ms = median_of(kRuns, [&] {
            auto out = norvex::search_files_multi(q.text, volumes, 100);
            if (!out) std::abort();
            found = out->found;
        });
        const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / kRuns;
        const std::string first_token = norvex::tokenize(q.text).front();
        const double bound_ms = median_of(kRuns, [&] { memmem_pass(view, first_token); });
        std::printf("%-24s %10llu %10.2f %10.2f %10.1f %8.2f %8.1f\n", q.label, static_cast<unsigned long long>(found),
                    search_ms, bound_ms, bytes / search_ms / 1e6, search_ms / bound_ms, cpu_ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<TreeShape> shapes = {TreeShape::shallow, TreeShape::deep};
    int first_size = 1;
    if (argc > 1 && (std::string_view(argv[1]) == "shallow" || std::string_view(argv[1]) == "deep")) {
        shapes = {std::string_view(argv[1]) == "deep" ? TreeShape::deep : TreeShape::shallow};
        first_size = 2;
    }
    std::vector<uint64_t> sizes;
    for (int i = first_size; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1'000'000, 10'000'000};
    for (TreeShape shape : shapes)
        for (uint64_t n : sizes) run_size(shape, n);
    return 0;
}
