/*
 * Runs the client's request and reply exchange against scripted servers on local sockets. The
 * central distinction is between no answer, an empty optional when no usable connection came
 * about, and an answer that may hold zero lines. The tests pin down what ends a reply: a terminal
 * line, the end of the stream, an unacceptable line, the deadline or the byte bound. The POSIX
 * tests at the end switch users in child processes to check who may hold the daemon's name.
 */
#include "client/transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/reply_reader.hpp"
#include "support/child_process.hpp"
#include "support/scripted_server.hpp"
#include "sys/local_socket.hpp"

namespace norvex::transport {
namespace {

using testing::OwnDaemonPipe;
using testing::ScriptedServer;
using testing::unique_pipe_name;
using Lines = std::vector<std::string>;

// Tests in which no complete reply comes wait this limit out, so it is kept small.
constexpr Limits kShort{std::chrono::milliseconds(300)};

// The reply is the raw bytes the server sends; expected holds the lines handed back, without their
// line ends.
struct ReplyCase {
    const char* name;
    std::string reply;
    Lines expected;
};

TEST(Roundtrip, reads_lines_until_the_first_terminal_line_or_the_end) {
    // A line of exactly this length is accepted. One byte more ends the reply, and both that line
    // and the OK behind it are lost.
    const std::string long_line(protocol::kMaxReplyLine, 'a');
    const std::vector<ReplyCase> cases = {
        {"nothing", "", {}},
        {"ok", "OK\nRESULT /late\n", {"OK"}},
        {"results then done", "RESULT /a b\nRESULT /c\nDONE 2 1.50\nRESULT /x\n", {"RESULT /a b", "RESULT /c", "DONE 2 1.50"}},
        {"crlf loses one carriage return", "RESULT /a\r\r\nDONE 1 0.00\r\n", {"RESULT /a\r", "DONE 1 0.00"}},
        {"last line without line feed", "REFRESHED 1 0 0 0.5", {"REFRESHED 1 0 0 0.5"}},
        {"status", "STATUS 1 2 3 0.500\nOK\n", {"STATUS 1 2 3 0.500"}},
        {"status v2", "STATUS_V2 1 {}\nOK\n", {"STATUS_V2 1 {}"}},
        {"err v2", "ERR_V2 1 {}\nOK\n", {"ERR_V2 1 {}"}},
        {"err", "ERR busy\nOK\n", {"ERR busy"}},
        {"keyword without its blank is no terminal", "DONE\nERR\nSTATUS\nOK\n", {"DONE", "ERR", "STATUS", "OK"}},
        {"lower case is no terminal", "ok\nOK\n", {"ok", "OK"}},
        {"line that is not utf-8 ends the reply", "RESULT /a\nRESULT /\xff\nDONE 1 0\n", {"RESULT /a"}},
        {"line of the maximum length", long_line + "\nOK\n", {long_line, "OK"}},
        {"longer line ends the reply", "RESULT /a\n" + long_line + "b\nOK\n", {"RESULT /a"}},
    };
    for (const ReplyCase& c : cases) {
        const std::string pipe = unique_pipe_name();
        ScriptedServer server(pipe, {c.reply});
        auto lines = roundtrip(pipe, "STATUS\n", kInteractive);
        // Even the case that sends nothing must have a value here: the server was reached, it just
        // gave no lines.
        ASSERT_TRUE(lines.has_value()) << c.name;
        EXPECT_EQ(*lines, c.expected) << c.name;
    }
}

TEST(Roundtrip, sends_the_request_and_ends_its_writing_side) {
    const std::string pipe = unique_pipe_name();
    ScriptedServer server(pipe, {"OK\n"});
    ASSERT_TRUE(roundtrip(pipe, "SEARCH / 50 a b\n", kInteractive).has_value());
    EXPECT_EQ(server.requests(), Lines{"SEARCH / 50 a b\n"});
}

TEST(Roundtrip, nothing_listening_is_no_answer) {
    EXPECT_FALSE(roundtrip(unique_pipe_name(), "STATUS\n", kShort).has_value());
    auto reason = roundtrip_or_reason(unique_pipe_name(), "STATUS\n", kShort);
    ASSERT_FALSE(reason);
    // The system's reason, kept for whoever measures why clients go unanswered.
    EXPECT_TRUE(reason.error().starts_with("connect: ") && reason.error().find("(os error ") != std::string::npos)
        << reason.error();
    // An overlong name is reported like an unused one.
    EXPECT_FALSE(roundtrip(std::string(200, 'x'), "STATUS\n", kShort).has_value());
#ifndef _WIN32
    // A plain file where the socket belongs.
    const std::string planted = unique_pipe_name();
    const std::string planted_path = sys::socket_path_for_pipe_name(planted);
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the client tries to connect.
    std::ofstream(planted_path) << "not a socket";
    EXPECT_FALSE(roundtrip(planted, "STATUS\n", kShort).has_value());
    std::filesystem::remove(planted_path);
#endif
}

TEST(Roundtrip, a_silent_daemon_times_out_into_an_empty_reply) {
    const std::string pipe = unique_pipe_name();
    // nullopt scripts a server that takes the connection but never replies, unlike the empty
    // string, which is a reply without lines.
    ScriptedServer server(pipe, {std::nullopt});
    auto lines = roundtrip(pipe, "STATUS\n", kShort);
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty());
}

TEST(Roundtrip, keeps_only_the_results_asked_for_and_still_reads_to_the_done_line) {
    std::string reply;
    for (int i = 0; i < 1000; ++i) reply += "RESULT /r" + std::to_string(i) + "\n";
    reply += "DONE 1000 1.00\n";
    Limits limits = kInteractive;
    // r0 to r2 are kept and the other 997 results are read and dropped, because the DONE line with
    // the total comes after them.
    limits.max_results = 3;
    const std::string pipe = unique_pipe_name();
    ScriptedServer server(pipe, {reply});
    auto lines = roundtrip(pipe, "SEARCH / 3 r\n", limits);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, (Lines{"RESULT /r0", "RESULT /r1", "RESULT /r2", "DONE 1000 1.00"}));
}

// A daemon that sends one byte at a time, each well within any single read's patience, is still held to
// the exchange's deadline: the client hangs up long before the daemon would have finished.
TEST(Roundtrip, a_dripping_daemon_is_held_to_the_deadline_of_the_whole_exchange) {
    const std::string pipe = unique_pipe_name();
    constexpr uint64_t kDrops = 100;  // 5 s of dripping
    testing::StreamingServer server(pipe, "R", std::chrono::milliseconds(50), kDrops);
    auto lines = roundtrip(pipe, "STATUS\n", kShort);
    ASSERT_TRUE(lines.has_value());
    // The run of R never gets a line feed. An unfinished last line is kept when the stream ends,
    // but not when the deadline cuts it off.
    EXPECT_TRUE(lines->empty());
    EXPECT_LT(server.chunks_written(), kDrops);
}

TEST(Roundtrip, a_flooding_daemon_is_cut_off_at_the_reply_byte_bound) {
    const std::string pipe = unique_pipe_name();
    constexpr uint64_t kLines = uint64_t{1} << 20;  // 10 MiB of result lines, never a terminal one
    testing::StreamingServer server(pipe, "RESULT /flood\n", std::chrono::milliseconds(0), kLines);
    Limits limits = kInteractive;
    // The bound is reached after roughly 75,000 lines of 14 bytes. The ten kept lines hold only
    // 130 bytes, so results that are read and dropped have to count towards it.
    limits.max_reply_bytes = uint64_t{1} << 20;
    limits.max_results = 10;
    auto lines = roundtrip(pipe, "SEARCH / 10 flood\n", limits);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, Lines(10, "RESULT /flood"));
    EXPECT_LT(server.chunks_written(), kLines);
}

TEST(PipeRoundtrip, talks_to_the_daemon_at_its_pipe_name_until_a_final_line_or_the_end) {
    // REFRESHED is not a final line, so reading goes on until the server closes and the line after
    // it is returned too.
    const std::vector<ReplyCase> cases = {
        {"ok with carriage return", "OK\r\nRESULT /late\n", {"OK"}},
        {"near misses are not final", "OKAY\nERR\nRESULT /a\nOK\n", {"OKAY", "ERR", "RESULT /a", "OK"}},
        {"refreshed is read to the end", "REFRESHED 1 0 1 0.250\nRESULT /after\n", {"REFRESHED 1 0 1 0.250", "RESULT /after"}},
    };
    for (const ReplyCase& c : cases) {
        // pipe_roundtrip takes no name, so this object has to exist before the call to direct it
        // to the test's server.
        OwnDaemonPipe pipe;
        ScriptedServer server(pipe.name(), {c.reply});
        auto lines = pipe_roundtrip("REFRESH\n", kRefresh);
        ASSERT_TRUE(lines.has_value()) << c.name;
        EXPECT_EQ(*lines, c.expected) << c.name;
        EXPECT_EQ(server.requests(), Lines{"REFRESH\n"}) << c.name;
    }
    OwnDaemonPipe nobody_listens;
    EXPECT_FALSE(pipe_roundtrip("STATUS\n", kInteractive).has_value());
    // Takes over from nobody_listens, which is still in scope. Only a call that reaches this newer
    // pipe gives an empty reply instead of no answer.
    OwnDaemonPipe silent;
    ScriptedServer server(silent.name(), {std::nullopt});
    EXPECT_EQ(pipe_roundtrip("STATUS\n", kShort), std::optional<Lines>(Lines{}));
}

// The daemon keeps its end open after the reply and writes on; a client that waited for the end of the
// stream would take every chunk.
TEST(PipeRoundtrip, stops_at_the_done_line_without_waiting_for_the_daemon_to_close) {
    OwnDaemonPipe pipe;
    std::string reply;
    for (int i = 0; i < 100; ++i) reply += "RESULT /r" + std::to_string(i) + "\n";
    reply += "DONE 3 1.25\n";
    constexpr uint64_t kChunks = 250;  // 5 s of writing
    testing::StreamingServer server(pipe.name(), reply, std::chrono::milliseconds(20), kChunks);
    auto lines = pipe_roundtrip("SEARCH / 100 r\n", kInteractive);
    ASSERT_TRUE(lines.has_value());
    // The 100 results and the DONE line. The count of 3 in that line is not held against the
    // results actually sent.
    ASSERT_EQ(lines->size(), 101u);
    EXPECT_EQ(lines->front(), "RESULT /r0");
    EXPECT_EQ(lines->back(), "DONE 3 1.25");
    EXPECT_LT(server.chunks_written(), kChunks);
}

#ifndef _WIN32  // a child run as another user; Windows checks the server's account (local_socket_test)
TEST(PipeRoundtrip, a_listener_run_by_another_user_is_not_reachable) {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to run the listener as another user (uid 65534)";
    OwnDaemonPipe pipe;
    const std::string path = sys::socket_path_for_pipe_name(pipe.name());
    const std::string ready = path + ".ready";
    int squatter_status = -1;
    // The child's exit status is only known once it has ended, so waiting for it gets a thread of
    // its own while this one acts as the client. Status 4 means the user could not be changed, 5
    // that binding failed, 6 that no connection came, and 7 that request bytes arrived or the read
    // failed.
    std::thread squatter([&] {
        squatter_status = testing::run_in_child_within(20, [&] {
            // The user changes before the bind, so that the listener belongs to the other user.
            if (!testing::become_user(65534)) testing::end_child_now(4);
            auto listener = sys::LocalListener::bind(pipe.name());
            if (!listener) testing::end_child_now(5);
            std::ofstream(ready) << "listening";
            auto accepted = listener->accept();
            if (!accepted || !*accepted) testing::end_child_now(6);
            std::array<char, 64> buffer{};
            // Reading comes before writing: zero bytes means the client closed the connection
            // without sending its request.
            auto received = (*accepted)->stream.read_some(buffer);
            (void)(*accepted)->stream.write_all("STATUS 1 1 0 0.000\nOK\n");
            // It saw the connection, and not one byte of the request.
            testing::end_child_now(received && *received == 0 ? 0 : 7);
        });
    });
    // Waits up to 20 s for the file the child writes after binding. Connecting earlier would also
    // fail, but only because nothing listened yet.
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pipe_roundtrip("STATUS\n", kInteractive).has_value());
    // The thread writes squatter_status, so it may be read only after the join.
    squatter.join();
    EXPECT_EQ(squatter_status, 0);
    std::filesystem::remove(ready);
    std::filesystem::remove(path);
}

// A user without a home keeps its daemon's lock in a directory of the shared temporary directory, where
// another user can make that name first: no daemon of the user's can start then, and the clients say why.
TEST(DaemonNameTakenReason, names_the_user_s_directory_when_another_user_holds_it_or_it_is_a_link) {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as a user without a home";
    constexpr uint32_t kHomeless = 65531;
    const std::string dir = "/tmp/norvex-" + std::to_string(kHomeless);
    OwnDaemonPipe pipe;
    // Clears what an earlier run may have left, since the first check needs the name to be free.
    std::filesystem::remove_all(dir);
    // The child's exit status: 0 when the reason it is given as the homeless user is `reason`.
    auto given_as_homeless = [&](const std::optional<std::string>& reason) {
        // Changing the user affects the whole process, so it happens in a child and the test
        // itself stays root. Status 3 keeps a failed change apart from a differing reason, which
        // gives 1.
        return testing::run_in_child([&] {
            if (!testing::become_user(kHomeless)) testing::end_child_now(3);
            testing::end_child_now(daemon_name_taken_reason() == reason ? 0 : 1);
        });
    };
    EXPECT_EQ(given_as_homeless(std::nullopt), 0);
    // Made by the test as root, hence the uid 0 in the expected reason.
    std::filesystem::create_directory(dir);
    EXPECT_EQ(given_as_homeless(dir + " 已被其他用户 (uid 0) 占用"), 0);
    std::filesystem::remove(dir);
    // The homeless user makes this link itself, so the reason that follows comes from its being a
    // link and not from a foreign owner.
    ASSERT_EQ(testing::run_in_child([&] {
                  if (!testing::become_user(kHomeless)) testing::end_child_now(3);
                  std::error_code failed;
                  std::filesystem::create_directory_symlink("/", dir, failed);
                  testing::end_child_now(failed ? 1 : 0);
              }),
              0);
    EXPECT_EQ(given_as_homeless(dir + " 是符号链接"), 0);
    std::filesystem::remove(dir);
}
#endif

}  // namespace
}  // namespace norvex::transport
