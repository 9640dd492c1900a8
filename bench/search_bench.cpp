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
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "db/search.hpp"
#include "support/synthetic_tree.hpp"
#include "support/timing.hpp"

namespace {

using norvex::bench::best_of;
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

void run_size(uint64_t entries) {
    const auto built = Clock::now();
    auto db = norvex::bench::make_synthetic_database(entries);
    const double build_ms = ms_since(built);
    const auto view = *db->flat_view();
    const double bytes = static_cast<double>(view.files.size_bytes() + view.dirs.size_bytes() +
                                             view.names_lower.size() + view.dir_path_arena.size() +
                                             view.dir_path_index.size_bytes());
    std::printf("\n%llu entries (%zu files, %zu dirs), built in %.0f ms (%.2f M entries/s), %.0f MB scanned per query\n",
                static_cast<unsigned long long>(db->total_count()), view.files.size(), view.dirs.size(), build_ms,
                static_cast<double>(db->total_count()) / build_ms / 1000.0, bytes / 1e6);
    std::printf("%-24s %10s %10s %10s %10s %8s\n", "query", "found", "search ms", "bound ms", "GB/s", "ratio");

    const std::vector<norvex::SearchVolume> volumes = {{db, '/'}};
    struct Query {
        const char* label;
        std::string text;
    } queries[] = {
        {"1 letter", "e"}, {"common 3 letters", "rep"}, {"rare 8 letters", "ule_4242"},
        {"two tokens", "src report"}, {"no match", "qxzjvwkq"},
    };
    for (const Query& q : queries) {
        uint64_t found = 0;
        const double search_ms = best_of(5, [&] {
            auto out = norvex::search_files_multi(q.text, volumes, 100);
            if (!out) std::abort();
            found = out->found;
        });
        const std::string first_token = norvex::tokenize(q.text).front();
        const double bound_ms = best_of(5, [&] { memmem_pass(view, first_token); });
        std::printf("%-24s %10llu %10.2f %10.2f %10.1f %8.2f\n", q.label, static_cast<unsigned long long>(found),
                    search_ms, bound_ms, bytes / search_ms / 1e6, search_ms / bound_ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1'000'000, 10'000'000};
    for (uint64_t n : sizes) run_size(n);
    return 0;
}
