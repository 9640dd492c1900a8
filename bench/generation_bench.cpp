// Times the persistent half of an index: writing a generation's data file, loading it (the checksum pass
// over the whole file, then mapping and opening it) and searching the mapped database beside the same
// database in memory. The checksum is serial by construction, so its bound is a plain FNV-1a byte loop
// over the same bytes in memory; the load's checksum pass is printed beside it. Opening validates every
// record once; that pass is timed beside the checksum pass, which it must stay far below.
//
//   build/bench/generation_bench [entries] [directory]     (defaults: 10000000, the system's temp dir)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fnv.hpp"
#include "db/search.hpp"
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
using norvex::bench::or_die;

double mb_per_s(uint64_t bytes, double ms) { return static_cast<double>(bytes) / 1e6 / (ms / 1e3); }

}  // namespace

int main(int argc, char** argv) {
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const std::string dir = norvex::sys::join_path(base, "norvex-generation-bench-" +
                                                             std::to_string(norvex::sys::current_process_id()));

    auto db = norvex::bench::make_synthetic_database(entries);
    std::printf("%llu entries (%llu files, %llu dirs)\n", static_cast<unsigned long long>(db->total_count()),
                static_cast<unsigned long long>(db->file_count()), static_cast<unsigned long long>(db->dir_count()));

    const std::string data_path = norvex::sys::join_path(dir, "index.nvxs");
    uint64_t length = 0;
    const double write_ms = best_of(3, [&] { length = or_die(norvex::mmap_index::write(*db, data_path), "write"); });
    std::printf("write        %8.1f ms  %8.1f MB/s  (%.1f MB file, with sync)\n", write_ms, mb_per_s(length, write_ms),
                static_cast<double>(length) / 1e6);

    const std::string bytes = or_die(norvex::sys::read_file(data_path), "read");
    // Alternate the two so that both see the same load from the rest of the machine.
    uint64_t loop_hash = 0;
    std::string checksum;
    double loop_ms = 1e300, checksum_ms = 1e300;
    for (int round = 0; round < 5; ++round) {
        loop_ms = std::min(loop_ms, best_of(1, [&] { loop_hash = norvex::fnv1a64(bytes); }));
        checksum_ms = std::min(checksum_ms, best_of(1, [&] { checksum = or_die(norvex::checksum_file(data_path), "checksum"); }));
    }
    if (checksum != norvex::hash_text(loop_hash)) return 1;
    std::printf("fnv loop     %8.1f ms  %8.1f MB/s  (bytes in memory)\n", loop_ms, mb_per_s(length, loop_ms));
    std::printf("checksum     %8.1f ms  %8.1f MB/s  (%.1f%% of the loop)\n", checksum_ms, mb_per_s(length, checksum_ms),
                100.0 * loop_ms / checksum_ms);

    const double validate_ms = best_of(5, [&] { die_unless(norvex::mmap_index::validate(bytes), "validate"); });
    std::printf("validate     %8.1f ms  %8.1f MB/s  (structure pass of open, %.1f%% of the checksum)\n", validate_ms,
                mb_per_s(length, validate_ms), 100.0 * validate_ms / checksum_ms);

    std::shared_ptr<const norvex::MappedDatabase> mapped;
    const double open_ms = best_of(5, [&] { mapped = or_die(norvex::MappedDatabase::open(data_path), "open"); });
    std::printf("open         %8.1f ms  (map and touch every page)\n", open_ms);

    norvex::GenerationStore store(norvex::sys::join_path(dir, "store"));
    const norvex::IndexCompatibility compatibility = norvex::current_compatibility();
    const norvex::VolumeCacheIdentity identity = norvex::VolumeCacheIdentity::make("/Users/bench", "bench", {});
    const double commit_ms = best_of(1, [&] {
        die_unless(store.commit_with_fault(*db, {norvex::generation_id("bench"), compatibility, identity,
                                                 std::nullopt, 1, "", 0}),
                   "commit");
    });
    const double load_ms = best_of(3, [&] { or_die(store.load_latest_mapped(compatibility, identity), "load"); });
    std::printf("commit       %8.1f ms  (write, checksum, metadata, manifest)\n", commit_ms);
    std::printf("load         %8.1f ms  %8.1f MB/s  (manifest, checksum, open)\n", load_ms, mb_per_s(length, load_ms));

    std::printf("\n%-16s %10s %12s %12s\n", "query", "found", "memory ms", "mapped ms");
    const std::vector<norvex::SearchVolume> in_memory = {{db, '/'}}, from_file = {{mapped, '/'}};
    for (const char* query : {"e", "rep", "ule_4242", "src report", "qxzjvwkq"}) {
        uint64_t found = 0;
        auto run = [&](const std::vector<norvex::SearchVolume>& volumes) {
            return best_of(5, [&] { found = or_die(norvex::search_files_multi(query, volumes, 100), "search").found; });
        };
        const double memory_ms = run(in_memory), mapped_ms = run(from_file);
        std::printf("%-16s %10llu %12.2f %12.2f\n", query, static_cast<unsigned long long>(found), memory_ms, mapped_ms);
    }
    (void)norvex::sys::remove_tree(dir);
    return 0;
}
