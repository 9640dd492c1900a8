// Times the persistent half of an index: writing a generation's data file, loading it (the checksum pass
// over the whole file, then mapping and opening it) and searching the mapped database beside the same
// database in memory. The checksum is serial by construction, so its bound is a plain FNV-1a byte loop
// over the same bytes in memory; the load's checksum pass is printed beside it. Opening validates every
// record once; that pass is timed beside the checksum pass, which it must stay far below.
// Last, the Windows add-on's versioned build of a real tree on disk, as a directory root, against its own
// steps done one by one (walk, commit, reload): the content digest is the cost it adds. Its reuse of the
// stored generation is timed against a bare load_latest_mapped.
//
//   build/bench/generation_bench [entries] [directory] [real tree entries]
//   (defaults: 10000000, the system's temp dir, 1000000; 0 real tree entries leaves that part out)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fnv.hpp"
#include "db/search.hpp"
#include "platform/windows/versioned_build.hpp"
#include "store/generation.hpp"
#include "store/mmap_index.hpp"
#include "support/fail.hpp"
#include "support/real_tree.hpp"
#include "support/synthetic_tree.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "volume/walk_fallback.hpp"

namespace {

using norvex::bench::best_of;
using norvex::bench::die_unless;
using norvex::bench::or_die;

double mb_per_s(uint64_t bytes, double ms) { return static_cast<double>(bytes) / 1e6 / (ms / 1e3); }

// The host directory as a root on drive C, whose root is the host's "/": a drive letter gives the root a
// volume identity, so that its generation can be reused.
std::string on_drive_c(const std::string& host_dir) {
    std::string root = "C:" + host_dir;
    std::replace(root.begin(), root.end(), '/', '\\');
    return root;
}

void bench_versioned_build(const std::string& dir, uint64_t entries) {
    const std::string tree = norvex::sys::join_path(dir, "tree");
    auto made = or_die(norvex::bench::make_real_tree(tree, entries), "real tree");
    const std::string root = on_drive_c(tree);
    std::printf("\nversioned build of a real tree, %llu files and %llu dirs, as the directory root %s\n",
                static_cast<unsigned long long>(made.files), static_cast<unsigned long long>(made.dirs), root.c_str());

    const norvex::IndexCompatibility compatibility = norvex::compatibility_for("win32");
    const norvex::VolumeCacheIdentity identity = norvex::VolumeCacheIdentity::make(root, "steps", {});
    const norvex::GenerationStore steps_store(norvex::sys::join_path(dir, "steps"));
    const std::vector<norvex::backend::RootStore> roots = {{root, norvex::sys::join_path(dir, "backend")}};
    auto build = [&](bool force, const char* what) {
        or_die(norvex::windows_addon::build_roots(roots, {}, force), what);
    };
    // Each round times the steps and the build, then the reuse and the bare load, one after the other, so
    // that both sides of each ratio see the same load from the rest of the machine.
    int step_round = 0;
    double walk_ms = 1e300, commit_ms = 1e300, reload_ms = 1e300, build_ms = 1e300;
    double reuse_ms = 1e300, load_ms = 1e300;
    for (int round = 0; round < 3; ++round) {
        norvex::MftDatabase walked;
        walk_ms = std::min(walk_ms, best_of(1, [&] { walked = or_die(norvex::walk_volume_and_build_db(root, {}), "walk"); }));
        const std::string id = norvex::generation_id("steps", std::to_string(step_round++));
        commit_ms = std::min(commit_ms, best_of(1, [&] {
            die_unless(steps_store.commit_with_fault(walked, {id, compatibility, identity, std::nullopt, 1, "", 0}),
                       "commit");
        }));
        reload_ms = std::min(reload_ms, best_of(1, [&] {
            or_die(steps_store.load_mapped_generation(id, compatibility, identity), "reload");
        }));
        build_ms = std::min(build_ms, best_of(1, [&] { build(true, "build"); }));
    }
    for (int round = 0; round < 5; ++round) {
        reuse_ms = std::min(reuse_ms, best_of(1, [&] { build(false, "reuse"); }));
        load_ms = std::min(load_ms, best_of(1, [&] {
            or_die(steps_store.load_latest_mapped(compatibility, identity), "load");
        }));
    }
    const double steps_ms = walk_ms + commit_ms + reload_ms;
    std::printf("walk         %8.1f ms\ncommit       %8.1f ms\nreload       %8.1f ms\n", walk_ms, commit_ms, reload_ms);
    std::printf("build        %8.1f ms  (%.2fx the steps; target 1.15x)\n", build_ms, build_ms / steps_ms);
    std::printf("reuse        %8.1f ms  (%.2fx a bare load of %.1f ms; target 1.1x)\n", reuse_ms, reuse_ms / load_ms,
                load_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const uint64_t real_entries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;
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
    if (real_entries > 0) bench_versioned_build(dir, real_entries);
    (void)norvex::sys::remove_tree(dir);
    return 0;
}
