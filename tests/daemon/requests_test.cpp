/*
 * Feeds scripted request bytes to the daemon's request handling and compares the reply bytes. The
 * first test covers how a request line is picked out of the stream; the later ones send commands
 * through one connection each and check the reply, the stop flag and the wake-ups. The last test
 * uses a connection that blocks in its first write, to show that a reply waiting on its client
 * keeps no lock on the shared state.
 */
#include "daemon/requests.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/daemon_fixture.hpp"
#include "daemon/volume_errors.hpp"

namespace norvex {
namespace {

using testing::TestDaemon;
using testing::volume_with_files;

// Carriage returns go from the end, but other spaces around the text are kept. A blank line may
// hold a tab, a space or a multibyte character and is skipped; a request cut off before its line
// feed gives nothing.
TEST(RequestReading, skips_blank_lines_and_drops_carriage_returns_at_the_end) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"STATUS\n", "STATUS"},
        {"STATUS\r\n", "STATUS"},
        {"STATUS\r\r\n", "STATUS"},
        {"\n \r\n\t\n\xE3\x80\x80\nSTATUS\n", "STATUS"},
        {" STATUS \n", " STATUS "},
        {"STATUS", std::nullopt},          // no line feed before the end of the stream
        {"\n\n", std::nullopt},            // only blank lines
        {"SEARCH C 1 \xFF\n", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) {
        testing::ScriptedConnection connection(c.bytes);
        EXPECT_EQ(read_request_text(connection), c.text) << c.bytes;
    }
}

TEST(RequestHandling, answers_one_request_per_connection_with_its_reply_line) {
    TestDaemon daemon({volume_with_files("C:\\", 'C', {"report.txt", "notes.txt"})});
    // STOP is sent on the same connection but not carried out: the stop flag is still clear
    // further down.
    EXPECT_EQ(daemon.answer("STATUS\nSTOP\n"), "STATUS 2 2 0 0.000\n");
    // Command names are matched with their case.
    EXPECT_EQ(daemon.answer("status\n"), "ERR unknown request: status\n");
    EXPECT_EQ(daemon.answer("STATUS_V2 2\n"), "ERR 不支持 STATUS_V2 schema version 2\n");
    EXPECT_EQ(daemon.answer("STATUS_V2 x\n"), "ERR bad STATUS_V2 schema version\n");
    EXPECT_EQ(daemon.answer("SEARCH C\n"), "ERR missing max\n");
    // A request that cannot be read gets no reply at all, not even an error line.
    EXPECT_EQ(daemon.answer("STATUS"), "");
    EXPECT_EQ(daemon.answer("\xC3\n"), "");
    EXPECT_FALSE(daemon.context.stop_flag->load());

    // The version is read as a number, so "+1" is accepted as 1.
    const std::string v2 = daemon.answer("STATUS_V2 +1\n");
    EXPECT_TRUE(v2.starts_with("STATUS_V2 1 {\"schemaVersion\":1,")) << v2;
    EXPECT_TRUE(v2.ends_with("}\n")) << v2;
}

TEST(RequestHandling, stop_answers_ok_then_sets_the_flag_and_wakes_the_accept_loop) {
    TestDaemon daemon({});
    testing::ScriptedConnection connection("STOP\nSTATUS\n");
    handle_client_request(daemon.context, connection);
    EXPECT_EQ(connection.output(), "OK\n");
    // One read shows that the STATUS line behind STOP was left in the stream.
    EXPECT_EQ(connection.reads(), 1u);
    EXPECT_TRUE(daemon.context.stop_flag->load());
    EXPECT_EQ(daemon.wakes.load(), 1);
}

TEST(RequestHandling, a_poisoned_snapshot_lock_is_an_error_line_for_every_reader) {
    TestDaemon daemon({volume_with_files("C:\\", 'C', {"report.txt"})});
    daemon.context.state->snapshot.poison();
    for (const char* request : {"STATUS\n", "STATUS_V2 1\n", "SEARCH C 10 report\n", "SEARCH / 10 report\n"})
        EXPECT_EQ(daemon.answer(request), "ERR daemon 索引状态锁已损坏\n") << request;
}

TEST(RequestHandling, refresh_fails_as_a_whole_with_an_error_line) {
    TestDaemon daemon({volume_with_files("C:\\", 'C', {"report.txt"})});
    const std::string reply = daemon.answer("REFRESH\n");
    // The text of the error is left open; what counts is that no REFRESHED line with counts comes
    // back.
    EXPECT_TRUE(reply.starts_with("ERR ")) << reply;
}

// A connection whose first write blocks until the test lets it go, as a client that stops reading.
class StalledConnection final : public ClientConnection {
public:
    explicit StalledConnection(std::string request) : request_(std::move(request)) {}
    // Hands out the request once and then reports the end of the stream. The text needs no line
    // feed because read_line returns lines without it.
    std::optional<std::string> read_line() override { return std::exchange(request_, std::nullopt); }
    // Announces that the reply has reached its first write, then sleeps until release. The wait
    // gives up mutex_, so the test thread can enter the other two methods. Returning false ends
    // the reply as if the client had gone.
    bool write(std::string_view) override {
        std::unique_lock lock(mutex_);
        writing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return false;
    }
    void wait_until_writing() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return writing_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::optional<std::string> request_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_ and go from false to true once. The waits test them, so a
    // notification sent before the wait begins is not lost.
    bool writing_ = false;
    bool released_ = false;
};

TEST(RequestHandling, a_client_that_stops_reading_holds_no_lock_while_its_reply_waits) {
    for (const char* request : {"SEARCH C 100000 report", "STATUS", "STATUS_V2 1"}) {
        TestDaemon daemon({volume_with_files("C:\\", 'C', {"report.txt", "report2.txt"})});
        StalledConnection stalled(request);
        std::thread client([&] { handle_client_request(daemon.context, stalled); });
        stalled.wait_until_writing();
        // A writer of the snapshot gets through while the reply is stuck.
        set_volume_error(*daemon.context.state, "c:\\", VolumeError{"x", true, SearchStatusReasonCode::Io});
        // A second client is served in the meantime and already sees the error set just above.
        EXPECT_EQ(daemon.answer("STATUS_V2 1\n").find("\"lifecycle\":\"degraded\"") != std::string::npos, true)
            << request;
        // Must come before the join, since the client thread sleeps in write until then.
        stalled.release();
        client.join();
    }
}

}  // namespace
}  // namespace norvex
