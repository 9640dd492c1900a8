// Times the directory walk over a real tree on disk, the listing and the database build apart, beside
// `fdfind -u` listing the same tree in the same run; the Windows walk fallback beside the whole macOS walk; then
// the version-1 cache save and load; and, in a fresh process of its own, the peak resident memory of one whole
// walk above what the process held before it.
//
//   build/bench/walk_bench [entries] [parent dir]     (default: 1000000 /dev/shm)
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/macos/walker.hpp"
#include "store/cache.hpp"
#include "volume/walk_fallback.hpp"
#include "support/process_memory.hpp"
#include "support/real_tree.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double per_second(uint64_t count, double seconds) { return static_cast<double>(count) / seconds; }

// Seconds for `fdfind -u` to list the tree into a file; the file's line count goes to lines.
double time_fdfind(const std::string& root, const std::string& out, uint64_t& lines) {
    const std::string command = "fdfind -u . '" + root + "' > '" + out + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "fdfind failed (is fd-find installed?)\n");
        std::exit(1);
    }
    const double seconds = seconds_since(start);
    const auto listing = norvex::sys::read_file(out);
    lines = listing ? static_cast<uint64_t>(std::count(listing->begin(), listing->end(), '\n')) : 0;
    return seconds;
}

constexpr std::string_view kPeakMode = "--peak-of-walk";

// Run in a fresh process: one whole walk of root, then the peak resident bytes it added and its entry count.
int print_peak_of_walk(const std::string& root) {
    const uint64_t before = norvex::bench::status_bytes("VmHWM");
    auto db = norvex::walk_and_build_db(root, {}, norvex::platform_system_tools());
    if (!db) return 1;
    std::printf("%" PRIu64 " %" PRIu64 "\n", norvex::bench::status_bytes("VmHWM") - before, db->total_count());
    return 0;
}

// The peak of one whole walk, measured in a child process so that nothing this process has touched counts.
void print_walk_peak(const std::string& root) {
    auto self = norvex::sys::current_executable_path();
    if (!self) return;
    auto run = norvex::sys::run_capturing_output({*self, std::string(kPeakMode), root});
    if (!run || run->exit_code != 0) {
        std::fprintf(stderr, "peak measurement failed\n");
        return;
    }
    // The child's progress lines come first; its figures are the last line.
    std::string_view out = run->output;
    while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
    const std::string last(out.substr(out.rfind('\n') + 1));
    uint64_t peak = 0, entries = 0;
    if (std::sscanf(last.c_str(), "%" SCNu64 " %" SCNu64, &peak, &entries) != 2 || entries == 0) return;
    std::printf("\npeak memory of one whole walk, fresh process\n  %8.1f MiB above the process before it, %.1f bytes per entry (target 100)\n",
                static_cast<double>(peak) / 1048576.0, static_cast<double>(peak) / static_cast<double>(entries));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1] == kPeakMode) return print_peak_of_walk(argv[2]);
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::string parent = argc > 2 ? argv[2] : "/dev/shm";
    const std::string base = norvex::sys::join_path(parent, "norvex-walk-bench-" + std::to_string(norvex::sys::current_process_id()));
    const std::string root = norvex::sys::join_path(base, "home");

    auto start = Clock::now();
    auto made = norvex::bench::make_real_tree(root, entries);
    if (!made) {
        std::fprintf(stderr, "cannot create the tree: %s\n", made.error().c_str());
        (void)norvex::sys::remove_tree(base);
        return 1;
    }
    std::printf("tree: %s, %" PRIu64 " files, %" PRIu64 " directories (%u top-level, %" PRIu64 " app bundles), made in %.1fs\n",
                root.c_str(), made->files, made->dirs, norvex::bench::kRealTreeTopLevelDirs, made->app_bundles,
                seconds_since(start));

    const auto& tools = norvex::platform_system_tools();
    double best_list = 1e300, best_build = 1e300, best_walk = 1e300, best_fd = 1e300;
    uint64_t walked = 0, fd_lines = 0;
    norvex::MftDatabase db;
    for (int run = 0; run < kRuns; ++run) {
        best_fd = std::min(best_fd, time_fdfind(root, norvex::sys::join_path(base, "fd.out"), fd_lines));

        start = Clock::now();
        auto tree = norvex::list_tree(root, {}, tools);
        const double listed = seconds_since(start);
        if (!tree) {
            std::fprintf(stderr, "walk failed: %s\n", tree.error().c_str());
            return 1;
        }
        walked = tree->entry_count;
        const auto build_start = Clock::now();
        auto built = norvex::build_database(std::move(tree).value());
        const double build = seconds_since(build_start);
        const double walk = seconds_since(start);
        if (!built) {
            std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
            return 1;
        }
        best_list = std::min(best_list, listed);
        best_build = std::min(best_build, build);
        best_walk = std::min(best_walk, walk);
        db = std::move(built).value();
    }

    std::printf("\nbest of %d runs\n", kRuns);
    std::printf("  listing        %8.1f ms  %6.2f M entries/s  (%" PRIu64 " entries)\n", best_list * 1e3,
                per_second(walked, best_list) / 1e6, walked);
    std::printf("  build          %8.1f ms  %6.2f M entries/s\n", best_build * 1e3, per_second(walked, best_build) / 1e6);
    std::printf("  walk (both)    %8.1f ms  %6.2f M entries/s\n", best_walk * 1e3, per_second(walked, best_walk) / 1e6);
    std::printf("  fdfind -u      %8.1f ms  %6.2f M entries/s  (%" PRIu64 " paths, bundles read too)\n", best_fd * 1e3,
                per_second(fd_lines, best_fd) / 1e6, fd_lines);
    std::printf("  fdfind / walk  %8.2f  (above 1: the walk is faster; target 2)\n", best_fd / best_walk);
    print_walk_peak(root);

    // The Windows walk fallback over the same tree, through drive C, beside the whole macOS walk in the same runs.
    std::string windows_root = "C:" + root;
    std::replace(windows_root.begin(), windows_root.end(), '/', '\\');
    double best_mac = 1e300, best_fallback = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        start = Clock::now();
        if (auto walked = norvex::walk_and_build_db(root, {}, tools); !walked) return 1;
        best_mac = std::min(best_mac, seconds_since(start));
        start = Clock::now();
        if (auto walked = norvex::walk_volume_and_build_db(windows_root, {}); !walked) {
            std::fprintf(stderr, "fallback walk failed: %s\n", walked.error().c_str());
            return 1;
        }
        best_fallback = std::min(best_fallback, seconds_since(start));
    }
    std::printf("\nwhole walks (best of %d)\n  macOS walker   %8.1f ms\n  walk fallback  %8.1f ms  (%.2f times the macOS walker)\n",
                kRuns, best_mac * 1e3, best_fallback * 1e3, best_fallback / best_mac);

    const std::string cache = norvex::sys::join_path(base, "root.cache");
    double best_save = 1e300, best_load = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        start = Clock::now();
        if (auto saved = norvex::cache::save(db, cache); !saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
            return 1;
        }
        best_save = std::min(best_save, seconds_since(start));
        start = Clock::now();
        if (auto loaded = norvex::cache::load(cache); !loaded) {
            std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
            return 1;
        }
        best_load = std::min(best_load, seconds_since(start));
    }
    const auto status = norvex::sys::query_status(cache);
    const uint64_t size = status && *status ? (*status)->size : 0;
    std::printf("\ncache (best of %d)\n  save %8.1f ms\n  load %8.1f ms\n  size %8.2f MB (%.1f bytes per entry)\n", kRuns,
                best_save * 1e3, best_load * 1e3, static_cast<double>(size) / 1048576.0,
                static_cast<double>(size) / static_cast<double>(db.total_count()));

    (void)norvex::sys::remove_tree(base);
    return 0;
}
