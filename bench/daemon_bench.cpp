// Times a daemon search the way clients see it: one SEARCH round trip over the socket against the running
// daemon (p50, p95) beside the same search in process over the same generation, and the whole command
// `quelmar-search -d C <word>` (start, connect, search, print) beside `plocate -l 50 <word>` over an
// updatedb index of the same tree, when plocate is installed. Then, against a second daemon over 200,000
// entries, what hostile clients cost: a query of 32,000 repeated terms and the delay of a batch written
// while it runs; STATUS while 400 connections send nothing and while 300 drip blank lines; and the peak
// memory of 200 clients that ask for every match and read nothing, per kept result and client. Each
// daemon serves a real tree on disk as a test volume, so it needs no volume rights.
//
//   build/bench/daemon_bench [directory] [entries]     (defaults: the system's temp dir, 1,000,000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/transport.hpp"
#include "db/search.hpp"
#include "live/restore.hpp"
#include "protocol/daemon_paths.hpp"
#include "protocol/ipc.hpp"
#include "support/fail.hpp"
#include "support/process_memory.hpp"
#include "support/test_volume.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/local_socket.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"
#include "volume/journal_changes.hpp"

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


constexpr uint64_t kHostileEntries = 200'000;
constexpr size_t kNonReadingClients = 200;
constexpr size_t kSilentConnections = 400;
constexpr size_t kDrippingConnections = 300;
constexpr int kStatusProbes = 20;
constexpr int kRepeatedTerms = 32'000;
// Every entry lies below the tree's directory, whose name every path holds.
constexpr const char* kEveryEntry = "vol";

// A daemon started through a shell that leaves its process id in a file, so its memory can be read.
std::string start_daemon_with_pid(const std::string& program, const std::string& root, const std::string& dir) {
    const std::string pid_file = sys::join_path(dir, "daemon.pid");
    die_unless(sys::spawn_detached("/bin/sh", {"-c", "echo $$ > \"$0\"; exec \"$1\" --root \"$2\" daemon", pid_file, program, root},
                                   {{"_MFT_DAEMON", "1"}}),
               "daemon start");
    while (!daemon_answers()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string pid;
    std::ifstream(pid_file) >> pid;
    return pid;
}

bool volume_watching() {
    const auto reply = norvex::transport::pipe_roundtrip(norvex::Request{norvex::Request::StatusV2{}}.encode(),
                                                         norvex::transport::kInteractive);
    return reply && !reply->empty() && reply->front().find("\"freshnessPhase\":\"watching\"") != std::string::npos;
}

bool daemon_finds(const std::string& name) {
    const std::string request = norvex::Request{norvex::Request::Search{name, 1, 'C'}}.encode();
    const auto reply = norvex::transport::pipe_roundtrip(request, norvex::transport::kInteractive);
    return reply && !reply->empty() && reply->front().starts_with("RESULT ");
}

void require(bool done, const char* what) {
    if (done) return;
    std::fprintf(stderr, "%s: no reply\n", what);
    std::exit(1);
}

sys::LocalStream open_connection() {
    auto stream = sys::LocalStream::connect(norvex::daemon_pipe_name(), std::chrono::seconds(30));
    die_unless(stream, "connect");
    return std::move(*stream);
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The query of kRepeatedTerms times "a", and a batch that creates one file renamed into the journal right
// after it was sent: the query's round trip and the time until the batch's name is found.
void time_repeated_terms(const std::string& journal) {
    std::string query;
    for (int i = 0; i < kRepeatedTerms; ++i) query += i == 0 ? "a" : " a";
    const std::string request = norvex::Request{norvex::Request::Search{query, 50, 'C'}}.encode();
    double query_ms = 0;
    const auto sent = Clock::now();
    std::thread asking([&] {
        require(norvex::transport::pipe_roundtrip(request, norvex::transport::kInteractive).has_value(),
                "repeated-term query");
        query_ms = ms_since(sent);
    });
    const std::string name = "duringquery.dat";
    const nlohmann::json record = {
        {"frn", uint64_t{1} << 40}, {"parent_frn", 1}, {"name", name}, {"reason", norvex::kReasonFileCreate}, {"is_dir", false}};
    std::ofstream(sys::join_path(journal, "batch.tmp"), std::ios::binary)
        << nlohmann::json{{"next_usn", 10}, {"records", {record}}}.dump();
    const auto renamed = Clock::now();
    std::filesystem::rename(sys::join_path(journal, "batch.tmp"), sys::join_path(journal, "0.json"));
    while (!daemon_finds(name)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double batch_ms = ms_since(renamed);
    asking.join();
    std::printf("'a' x %d (%zu-byte request): %.1f ms; a batch written meanwhile found after %.1f ms\n", kRepeatedTerms,
                request.size(), query_ms, batch_ms);
}

// STATUS round trips while `held` connections are open, each having sent `sent` (nothing, or a blank line).
void time_status_beside(size_t held, const std::string& sent, const char* what) {
    std::vector<sys::LocalStream> connections;
    for (size_t i = 0; i < held; ++i) {
        connections.push_back(open_connection());
        if (!sent.empty()) (void)connections.back().write_all(sent);
    }
    const Percentiles status = percentiles_of(kStatusProbes, [] { require(daemon_answers(), "STATUS"); });
    std::printf("STATUS beside %zu %s connections: p50 %.2f ms  p95 %.2f ms\n", held, what, status.p50, status.p95);
}

// kNonReadingClients clients each ask for every match and read one byte; the daemon's resident memory
// then, beyond what it held before, per kept result and client. Then the reply deadline gives them up.
void measure_non_reading_clients(const std::string& pid) {
    const std::string request =
        norvex::Request{norvex::Request::Search{kEveryEntry, std::numeric_limits<uint64_t>::max(), 'C'}}.encode();
    const auto all = norvex::transport::pipe_roundtrip(request, norvex::transport::kInteractive);
    require(all.has_value(), "reading search");
    const uint64_t kept = all->size() - 1;

    const uint64_t before = norvex::bench::status_bytes("VmRSS", pid);
    std::vector<sys::LocalStream> clients;
    const auto started = Clock::now();
    for (size_t i = 0; i < kNonReadingClients; ++i) {
        clients.push_back(open_connection());
        die_unless(clients.back().write_all(request), "send");
        // The first byte comes once the search has ranked: one search at a time, as clients arrive.
        char first = 0;
        die_unless(clients.back().read_some(std::span(&first, 1)), "first byte");
    }
    const double held_ms = ms_since(started);
    const uint64_t held = norvex::bench::status_bytes("VmRSS", pid);
    const uint64_t peak = norvex::bench::status_bytes("VmHWM", pid);
    const double per_result = static_cast<double>(peak - before) / static_cast<double>(kept * kNonReadingClients);
    std::printf("%zu clients asking for all %llu matches, reading nothing (%.0f ms to connect them all):\n"
                "  resident %.1f MiB before, %.1f MiB held, peak %.1f MiB: %.1f bytes per kept result per client "
                "(target at most 20)\n",
                kNonReadingClients, static_cast<unsigned long long>(kept), held_ms, mib(before), mib(held), mib(peak),
                per_result);
    // Past the reply deadline the connections are given up, whatever the clients do.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    std::printf("  resident %.1f MiB once the reply deadline has passed\n", mib(norvex::bench::status_bytes("VmRSS", pid)));
}

void run_hostile_clients(const std::string& base, const std::string& program) {
    const std::string dir = sys::join_path(base, "hostile");
    const std::string root = norvex::bench::make_real_tree_volume(dir, "bench-hostile", kHostileEntries);
    const std::string pid = start_daemon_with_pid(program, root, dir);
    while (!volume_watching()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    time_repeated_terms(sys::join_path(dir, "journal"));
    time_status_beside(kSilentConnections, "", "silent");
    time_status_beside(kDrippingConnections, "\n", "dripping");
    measure_non_reading_clients(pid);
    (void)norvex::transport::pipe_roundtrip(norvex::Request{norvex::Request::Stop{}}.encode(), norvex::transport::kInteractive);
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
    run_hostile_clients(dir, program);
    (void)sys::remove_tree(dir);
    return 0;
}
