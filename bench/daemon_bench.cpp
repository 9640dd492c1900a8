// Times a daemon search the way clients see it: one SEARCH round trip over the socket against the running
// daemon (p50, p95) beside the same search in process over the same generation, and the whole command
// `quelmar-search -d C <word>` (start, connect, search, print) beside `plocate -l 50 <word>` over an
// updatedb index of the same tree, when plocate is installed. The daemon serves a real tree on disk as a
// test volume, so it needs no volume rights.
//
//   build/bench/daemon_bench [directory] [entries]     (defaults: the system's temp dir, 1,000,000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.hpp"
#include "db/search.hpp"
#include "live/restore.hpp"
#include "protocol/daemon_paths.hpp"
#include "protocol/ipc.hpp"
#include "support/fail.hpp"
#include "support/test_volume.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"

namespace {

using norvex::bench::Clock;
using norvex::bench::die_unless;
using norvex::bench::median_of;
using norvex::bench::ms_since;
using norvex::bench::percentile;
namespace sys = norvex::sys;

constexpr const char* kWord = "report";
constexpr int kRoundTrips = 200;
constexpr int kProcessRuns = 20;

struct Percentiles {
    double p50 = 0;
    double p95 = 0;
};

template <class F>
Percentiles percentiles_of(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    return {percentile(times, 50), percentile(times, 95)};
}

std::optional<std::vector<std::string>> search_roundtrip() {
    const std::string request = norvex::Request{norvex::Request::Search{kWord, 50, 'C'}}.encode();
    return norvex::transport::pipe_roundtrip(request, norvex::transport::kInteractive);
}

bool daemon_answers() {
    const std::string request = norvex::Request{norvex::Request::Status{}}.encode();
    return norvex::transport::pipe_roundtrip(request, norvex::transport::kInteractive).has_value();
}

// The path of a program found on PATH; nothing when it is not installed.
std::optional<std::string> find_program(const std::string& name) {
    auto run = sys::run_capturing_output({"/bin/sh", "-c", "command -v \"$0\"", name});
    if (!run || run->exit_code != 0 || run->output.empty()) return std::nullopt;
    std::string path = run->output;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : sys::temp_directory();
    const uint64_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
    const std::string dir = sys::join_path(base, "norvex-daemon-bench-" + std::to_string(sys::current_process_id()));
    const std::string root = norvex::bench::make_real_tree_volume(dir, "bench", entries);
    const std::string program = norvex::bench::built_program("quelmar-search");

    const auto start = Clock::now();
    die_unless(sys::spawn_detached(program, {"--root", root, "daemon"}, {{"_MFT_DAEMON", "1"}}), "daemon start");
    while (!daemon_answers()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("daemon ready after %.0f ms (build and restore of the test volume)\n", ms_since(start));

    // The generation the daemon serves, restored here once more for the in-process search.
    auto restored = norvex::restore_continuous_index(root, 'C');
    if (!restored) {
        std::fprintf(stderr, "restore: %s\n", restored.error().message.c_str());
        return 1;
    }
    const std::vector<norvex::SearchVolume> volumes{{restored->overlay, 'C', norvex::PathStyle::windows}};
    const Percentiles local = percentiles_of(kRoundTrips, [&] { (void)norvex::search_files_multi(kWord, volumes, 50); });
    const Percentiles socket = percentiles_of(kRoundTrips, [] { (void)search_roundtrip(); });
    std::printf("SEARCH C 50 %s over the socket: p50 %.2f ms  p95 %.2f ms\n", kWord, socket.p50, socket.p95);
    std::printf("search_files_multi in process:   p50 %.2f ms  p95 %.2f ms  (socket adds %.2f ms at p50)\n",
                local.p50, local.p95, socket.p50 - local.p50);

    const double whole = median_of(kProcessRuns, [&] { (void)sys::run_capturing_output({program, "-d", "C", kWord}); });
    std::printf("quelmar-search -d C %s (whole process): median %.2f ms of %d runs\n", kWord, whole, kProcessRuns);

    const std::optional<std::string> plocate = find_program("plocate");
    const std::optional<std::string> updatedb = find_program("updatedb");
    if (plocate && updatedb) {
        const std::string db = sys::join_path(dir, "plocate.db");
        const std::string tree = sys::join_path(dir, "vol");
        auto indexed = sys::run_capturing_output({*updatedb, "-U", tree, "-o", db, "--require-visibility", "0"});
        if (!indexed || indexed->exit_code != 0) {
            std::printf("plocate: updatedb failed\n");
        } else {
            const double located = median_of(kProcessRuns, [&] {
                (void)sys::run_capturing_output({*plocate, "-d", db, "-l", "50", kWord});
            });
            std::printf("plocate -l 50 %s (whole process): median %.2f ms of %d runs\n", kWord, located, kProcessRuns);
        }
    } else {
        std::printf("plocate: not installed (apt-get install plocate for the comparison)\n");
    }

    (void)norvex::transport::pipe_roundtrip(norvex::Request{norvex::Request::Stop{}}.encode(), norvex::transport::kInteractive);
    (void)sys::remove_tree(dir);
    return 0;
}
