#include "daemon/serve.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.hpp"
#include "support/scoped_env.hpp"
#include "protocol/daemon_paths.hpp"
#include "support/scratch_dir.hpp"
#include "sys/local_socket.hpp"
#include "sys/process.hpp"

namespace norvex {
namespace {

using Reply = std::optional<std::vector<std::string>>;

Reply ask(const std::string& request) {
    return transport::pipe_roundtrip(request, transport::Limits{std::chrono::seconds(30)});
}

// The daemon serving a test volume of a few files on a thread of this process, over a test pipe of its
// own, its stores and caches in a scratch directory.
class DaemonServe : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "journal");
        scratch.write("vol/report.txt", "x");
        scratch.write("vol/notes.md", "x");
        scratch.write("vol/sub/photo.jpg", "x");
        static std::atomic<uint32_t> counter{0};
        env.set("_MFT_TEST_PIPE_SUFFIX",
                "serve-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(counter.fetch_add(1)));
        env.set("LOCALAPPDATA", scratch / "app");
        env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
        env.set("_MFT_TEST_JOURNAL_DIR", scratch / "journal");
        env.set("_MFT_TEST_DAEMON_ROOTS", std::nullopt);
    }

    void TearDown() override {
        // A test that failed half-way still must not leave the daemon behind.
        if (daemon.joinable()) stop_and_join();
        // What the daemon printed holds the failures reported while standard output was captured too.
        if (capturing) {
            const std::string out = captured_stdout();
            if (HasFailure()) std::cout << out << std::flush;
        }
    }

    // Standard output until captured_stdout(), where GoogleTest prints its failures too: TearDown prints it
    // again when the test failed, so no failure stays hidden in it.
    void capture_stdout() {
        ::testing::internal::CaptureStdout();
        capturing = true;
    }

    std::string captured_stdout() {
        capturing = false;
        return ::testing::internal::GetCapturedStdout();
    }

    // Asks the daemon to stop until it returns, then joins it. A STOP sent before the daemon listens, or lost
    // in a busy moment, is sent again; a daemon that never returns ends the test program rather than hangs it.
    void stop_and_join() {
        const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        for (;;) {
            for (int waited = 0; waited < 50 && !returned.load(); ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (returned.load() || std::chrono::steady_clock::now() >= deadline) break;
            (void)ask("STOP\n");
        }
        if (!returned.load()) {
            const std::string out = capturing ? captured_stdout() : std::string();
            std::cerr << out << "\nthe daemon did not return within " << kStopLimit.count()
                      << " s of being asked to stop" << std::endl;
            std::_Exit(EXIT_FAILURE);
        }
        daemon.join();
    }

    void start() {
        daemon = std::thread([this] {
            status = serve_daemon(root);
            returned.store(true);
        });
    }

    // The first STATUS reply once the daemon listens; nothing when it returned first or never answered.
    Reply first_status() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!returned.load() && std::chrono::steady_clock::now() < deadline) {
            Reply reply = ask("STATUS\n");
            if (reply && !reply->empty()) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    testing::ScratchDir scratch;
    test::ScopedEnv env;
    const std::string root = testing::on_drive_c(scratch / "vol");
    std::thread daemon;
    std::atomic<bool> returned{false};
    int status = -1;
    bool capturing = false;
    static constexpr std::chrono::seconds kStopLimit{120};
};

TEST_F(DaemonServe, answers_status_search_and_status_v2_over_the_pipe_then_stops) {
    capture_stdout();
    start();

    const Reply status_reply = first_status();
    ASSERT_TRUE(status_reply) << "the daemon never answered STATUS";
    ASSERT_EQ(status_reply->size(), 1u);
    EXPECT_EQ(status_reply->front().rfind("STATUS ", 0), 0u) << status_reply->front();

    const Reply search = ask("SEARCH " + std::string(1, root[0]) + " 10 report\n");
    ASSERT_TRUE(search);
    ASSERT_EQ(search->size(), 2u);
    EXPECT_EQ(search->at(0).rfind("RESULT ", 0), 0u) << search->at(0);
    EXPECT_TRUE(search->at(0).ends_with("report.txt")) << search->at(0);
    EXPECT_EQ(search->at(1).rfind("DONE 1 ", 0), 0u) << search->at(1);

    const Reply status_v2 = ask("STATUS_V2 1\n");
    ASSERT_TRUE(status_v2);
    ASSERT_EQ(status_v2->size(), 1u);
    EXPECT_EQ(status_v2->front().rfind("STATUS_V2 1 {", 0), 0u) << status_v2->front();

    const Reply stop = ask("STOP\n");
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, std::vector<std::string>{"OK"});

    stop_and_join();
    const std::string out = captured_stdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("daemon 已停止。"), std::string::npos) << out;
}

// Whether the daemon has closed its end: a read that finds the end of the stream, rather than one that
// finds nothing to read yet.
bool closed_by_daemon(sys::LocalStream& stream) {
    EXPECT_TRUE(stream.set_timeout(std::chrono::milliseconds(1)));
    std::array<char, 16> buffer{};
    auto received = stream.read_some(buffer);
    return received && *received == 0;
}

TEST_F(DaemonServe, idle_and_dripping_connections_make_room_for_a_real_request) {
#ifdef _WIN32
    GTEST_SKIP() << "a named pipe has no backlog: a client finds the pipe busy until the daemon offers its next "
                    "instance, so the test cannot hold 400 connections ahead of the accept loop";
#endif
    start();
    ASSERT_TRUE(first_status()) << "the daemon never answered STATUS";

    // More connections than the daemon handles at once, none sending a request line: every other one
    // drips blank lines. All are connected before the request, so the daemon meets them first.
    constexpr size_t kHeld = 400;
    std::vector<sys::LocalStream> held;
    for (size_t i = 0; i < kHeld; ++i) {
        auto stream = sys::LocalStream::connect(daemon_pipe_name(), std::chrono::seconds(30));
        ASSERT_TRUE(stream) << stream.error();
        if (i % 2 == 1) {
            ASSERT_TRUE(stream->write_all("\n"));
        }
        held.push_back(std::move(*stream));
    }
    for (size_t i = 1; i < kHeld; i += 2) ASSERT_TRUE(held[i].write_all("\r\n"));

    // Answered long before any request-line deadline can pass, because the oldest waiting connections
    // were closed to make room for the newer ones and for this one.
    const Reply status = ask("STATUS\n");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->size(), 1u);
    EXPECT_EQ(status->front().rfind("STATUS ", 0), 0u) << status->front();

    const size_t evicted = kHeld - (static_cast<size_t>(kMaxConnectionThreads) - 1);
    for (size_t i = 0; i < kHeld; ++i) {
        EXPECT_EQ(closed_by_daemon(held[i]), i < evicted) << "connection " << i;
    }
}

}  // namespace
}  // namespace norvex
