// Many clients of a running daemon at once: each thread sends "STATUS" requests back to back, every one on
// a connection of its own, as the add-on and the command line do. Counts the exchanges that could not reach
// the daemon by the reason the transport gives, and those the daemon left without a status line; prints
// the exchange times beside them. Nothing is asserted.
//
// Start a daemon first and give both the same _MFT_TEST_PIPE_SUFFIX (and test volume variables):
//   pipe_clients_bench [threads] [exchanges per thread]     (defaults: 8, 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_exchange.hpp"
#include "client/transport.hpp"
#include "protocol/daemon_paths.hpp"
#include "protocol/ipc.hpp"
#include "support/timing.hpp"

namespace {

using norvex::bench::Clock;
using norvex::bench::ms_since;
using norvex::bench::percentile;

struct Tally {
    std::mutex mutex;
    std::map<std::string, int> failures;  // by reason
    int answered = 0;
    std::vector<double> times;
};

void run_client(const std::string& pipe, int exchanges, Tally& tally) {
    const std::string request = norvex::Request{norvex::Request::Status{}}.encode();
    for (int i = 0; i < exchanges; ++i) {
        const auto start = Clock::now();
        auto lines = norvex::transport::roundtrip_or_reason(pipe, request, norvex::transport::kInteractive);
        const double took = ms_since(start);
        const bool status = lines && norvex::daemon_client::first_reply_of<norvex::Response::Status>(*lines);
        const std::lock_guard lock(tally.mutex);
        tally.times.push_back(took);
        if (!lines) ++tally.failures[lines.error()];
        else if (!status) ++tally.failures["no status line"];
        else ++tally.answered;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int exchanges = argc > 2 ? std::atoi(argv[2]) : 200;
    if (threads <= 0 || exchanges <= 0) {
        std::fprintf(stderr, "usage: pipe_clients_bench [threads] [exchanges per thread]\n");
        return 2;
    }
    const std::string pipe = norvex::daemon_pipe_name();
    Tally tally;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) clients.emplace_back(run_client, pipe, exchanges, std::ref(tally));
    for (std::thread& client : clients) client.join();
    const double total_ms = ms_since(start);

    std::sort(tally.times.begin(), tally.times.end());
    std::printf("%s: %d threads x %d exchanges in %.0f ms; %d answered\n", pipe.c_str(), threads, exchanges, total_ms,
                tally.answered);
    std::printf("exchange time: p50 %.1f ms  p99 %.1f ms  max %.1f ms\n", percentile(tally.times, 50),
                percentile(tally.times, 99), tally.times.back());
    for (const auto& [reason, count] : tally.failures) std::printf("lost %d: %s\n", count, reason.c_str());
    return 0;
}
