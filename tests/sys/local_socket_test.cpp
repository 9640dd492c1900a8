/*
 * Tests local streams, their listener and line reader, and the rules that decide which peer is
 * served. Admission is first checked as plain tables of facts, with no connection, and then on
 * live ones. Tests that need both ends of a stream take them from connect_pair, while those about
 * binding, waking or refusal drive the listener directly. Where one end would block the other, a
 * thread runs it and is joined before its result is read. The closing part depends on the
 * platform: busy pipes on Windows, socket and lock files with their owners elsewhere.
 */
#include "sys/local_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/scripted_server.hpp"
#include "support/wine.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/user_directory.hpp"

namespace norvex::sys {
namespace {

// A listener with one connected client and its accepted end.
struct Connection {
    // Members are destroyed in reverse order, so both streams close before the listener does.
    LocalListener listener;
    LocalStream client;
    AcceptedStream server;
};

// Connects before it accepts, on one thread, which works because a bound listener lets a client in
// before accept is called. Failures are recorded with ADD_FAILURE, as the fatal ASSERT macros need
// a function returning void; the caller therefore has to assert that the result is not empty.
std::optional<Connection> connect_pair(const std::string& pipe) {
    auto listener = LocalListener::bind(pipe);
    if (!listener) {
        ADD_FAILURE() << listener.error().message;
        return std::nullopt;
    }
    auto client = LocalStream::connect(pipe, std::chrono::seconds(5));
    if (!client) {
        ADD_FAILURE() << client.error();
        return std::nullopt;
    }
    auto accepted = listener->accept();
    // accept has three outcomes: an error, an empty optional when it was woken, or a stream. Only
    // the last one makes a pair.
    if (!accepted || !*accepted) {
        ADD_FAILURE() << (accepted ? "woken" : accepted.error());
        return std::nullopt;
    }
    return Connection{std::move(*listener), std::move(*client), std::move(**accepted)};
}

TEST(LocalSocket, socket_path_follows_the_pipe_name) {
    // With the C++ escapes undone the name is \\.\pipe\norvex-daemon; what follows the pipe prefix
    // becomes the file name in /tmp, with .sock added.
    EXPECT_EQ(socket_path_for_pipe_name("\\\\.\\pipe\\norvex-daemon"), "/tmp/norvex-daemon.sock");
    EXPECT_EQ(socket_path_for_pipe_name("\\\\.\\pipe\\norvex-daemon-test-a_1"), "/tmp/norvex-daemon-test-a_1.sock");
}

TEST(LocalStream, trusts_only_local_system_and_our_own_account) {
    const std::string own = "S-1-5-21-1004336348-1177238915-682003330-1001";
    struct Case {
        const char* account;
        std::string_view own;
        bool trusted;
    };
    // Accounts have to match as whole strings: the one ending in -100 is the start of ours ending
    // in -1001 and is still refused. Plain equality would not do either, since it would accept the
    // row where neither account could be read.
    const Case cases[] = {
        {"S-1-5-21-1004336348-1177238915-682003330-1001", own, true},
        {"S-1-5-18", own, true},
        {"S-1-5-21-1004336348-1177238915-682003330-1002", own, false},  // another user
        {"S-1-5-19", own, false},                                       // LocalService
        {"S-1-5-20", own, false},                                       // NetworkService
        {"S-1-5-32-544", own, false},                                   // the administrators group
        {"S-1-5-21-1004336348-1177238915-682003330-100", own, false},   // a prefix of ours
        {"", own, false},
        {"", "", false},  // neither account could be read
        {"S-1-5-18", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_trusted_account(c.account, c.own), c.trusted) << c.account << " / " << c.own;
}

TEST(Admission, admits_root_and_the_daemons_own_user_only) {
    const std::string unreadable = "读取 Named Pipe 客户端进程失败: Bad file descriptor (os error 9)";
    struct Case {
        Result<PeerCredentials> peer;
        std::string refusal;  // empty: admitted
    };
    // The daemon's user is 1000 here, so 0 and 1000 pass and 1001 does not. The pid 4294967295 is
    // the largest 32-bit value and would print as -1 if it were treated as signed. A peer that
    // could not be read is refused with the read error itself, unchanged.
    const Case cases[] = {
        {PeerCredentials{0, 10}, ""},
        {PeerCredentials{1000, 11}, ""},
        {PeerCredentials{1001, 12}, "拒绝非预期用户的 Named Pipe 客户端: pid=12"},
        {PeerCredentials{65534, 4294967295u}, "拒绝非预期用户的 Named Pipe 客户端: pid=4294967295"},
        {make_error(unreadable), unreadable},
    };
    for (const Case& c : cases) {
        auto admitted = admit_by_user(c.peer, 1000);
        EXPECT_EQ(admitted ? "" : admitted.error(), c.refusal);
    }
}

TEST(Admission, pipe_clients_are_judged_by_token_then_session) {
    const std::string own = "S-1-5-21-1-2-3-1001";
    // Stands in for a fact that could not be read. Rows that are admitted in spite of it show that
    // the decision fell before that fact was needed.
    const Error broken = make_error("校验 token group membership 失败: Access is denied. (os error 5)");
    struct Case {
        const char* what;
        PipeClientFacts client;
        std::string refusal;  // empty: admitted
    };
    // The facts are pid, token user, LocalSystem membership, administrators membership and
    // session. The rows fix the order of judgement: the LocalSystem account wins over three broken
    // facts, LocalSystem membership over a broken administrators check, and administrators
    // membership over a foreign account and session. A broken membership check refuses even our
    // own account. The account comes before the session, so the last row names the wrong user and
    // not the unreadable session.
    const Case cases[] = {
        {"our account in our session", {7, own, false, false, 1u}, ""},
        {"our account in another session", {7, own, false, false, 2u}, "拒绝跨 session 的 Named Pipe 客户端: pid=7, session=2"},
        {"LocalSystem by its account, in any session", {7, std::string("S-1-5-18"), broken, broken, broken}, ""},
        {"LocalSystem by membership", {7, std::string("S-1-5-21-9"), true, broken, 5u}, ""},
        {"an administrator of another account and session", {7, std::string("S-1-5-21-9"), false, true, 5u}, ""},
        {"another account", {8, std::string("S-1-5-21-1-2-3-1002"), false, false, 1u},
         "拒绝非预期用户的 Named Pipe 客户端: pid=8"},
        {"an unreadable token user", {7, make_error("读取 token user 失败: x (os error 1)"), false, false, 1u},
         "读取 token user 失败: x (os error 1)"},
        {"a failed LocalSystem check", {7, own, broken, true, 1u}, broken.message},
        {"a failed administrators check", {7, own, false, broken, 1u}, broken.message},
        {"an unreadable session", {7, own, false, false, make_error("读取 process session 失败: y (os error 2)")},
         "读取 process session 失败: y (os error 2)"},
        {"another account, session unreadable", {8, std::string("S-1-5-21-9"), false, false, make_error("z")},
         "拒绝非预期用户的 Named Pipe 客户端: pid=8"},
    };
    for (const Case& c : cases) {
        // The server's side is fixed as our account in session 1, which is why the same account in
        // session 2 is refused.
        auto admitted = admit_by_token(c.client, own, 1);
        EXPECT_EQ(admitted ? "" : admitted.error(), c.refusal) << c.what;
    }
}

TEST(LocalListener, accept_hands_back_who_connected) {
    auto pair = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->server.peer) << pair->server.peer.error();
    // Both ends live in this process, so the peer's pid has to be our own.
    EXPECT_EQ(pair->server.peer->pid, current_process_id());
    EXPECT_TRUE(is_trusted_peer(*pair->server.peer));
    EXPECT_TRUE(admit_peer(pair->server));
    // The stream is live both ways.
    ASSERT_TRUE(pair->client.write_all("ping\n"));
    std::array<char, 8> buffer{};
    auto received = pair->server.stream.read_some(buffer);
    ASSERT_TRUE(received);
    EXPECT_EQ(std::string_view(buffer.data(), *received), "ping\n");
    ASSERT_TRUE(pair->server.stream.write_all("pong\n"));
    { LocalStream closing = std::move(pair->server.stream); }
    // The accepted end is already closed here. Bytes sent before the close must still arrive, and
    // only the call after them meets the end of the stream and fails.
    LineReader reader(pair->client, 64, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    EXPECT_EQ(*reader.next_line(), "pong");
    EXPECT_FALSE(reader.next_line());
}

TEST(LocalListener, a_wake_ends_the_wait_from_another_thread_and_stays) {
    auto listener = LocalListener::bind(testing::unique_pipe_name());
    ASSERT_TRUE(listener) << listener.error().message;
    const AcceptWake wake = listener->wake_handle();
    // Three layers: the outer optional is filled once the thread is done, the Result tells an
    // error, and the inner optional is empty when accept was woken without a client.
    std::optional<Result<std::optional<AcceptedStream>>> outcome;
    std::thread accepting([&] { outcome.emplace(listener->accept()); });
    // This may run before or after the thread has entered accept. Both orders must end the wait,
    // which holds only because a wake is remembered.
    wake.wake();
    // Joined before the first assertion: a fatal one returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    accepting.join();
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_FALSE(**outcome);
    // Once woken, always woken: a later call returns at once, and a second wake changes nothing.
    wake.wake();
    // Runs on the test's own thread with no client in sight, so it would hang here if the first
    // accept had used up the wake.
    auto again = listener->accept();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // The handle outlives the listener harmlessly.
    { LocalListener gone = std::move(*listener); }
    wake.wake();
}

TEST(LocalListener, a_name_that_has_a_server_is_refused) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine does not enforce the first pipe instance";
    const std::string pipe = testing::unique_pipe_name();
    // Has to stay alive while the second bind runs, as the name counts as served only for as long
    // as this listener holds it.
    auto first = LocalListener::bind(pipe);
    ASSERT_TRUE(first) << first.error().message;
    auto second = LocalListener::bind(pipe);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ListenFailure::already_served) << second.error().message;
    // The first server goes on unharmed.
    auto client = LocalStream::connect(pipe, std::chrono::seconds(5));
    ASSERT_TRUE(client) << client.error();
    auto accepted = first->accept();
    ASSERT_TRUE(accepted && *accepted);
}

TEST(LineReader, splits_lines_and_refuses_cut_or_overlong_ones) {
    constexpr size_t kMax = 16;
    struct Case {
        std::string_view bytes;  // all the client sends before it closes
        std::vector<std::string> lines;  // then a failure
    };
    // Only a line feed ends a line, so carriage returns and tabs stay in the text. The limit
    // covers the bytes of all lines together, and only a closing line feed may be the seventeenth
    // byte: sixteen digits with a line feed pass, as do fifteen blank lines, an x and a line feed.
    // Seventeen digits fail, and so does an x after sixteen line feeds.
    const Case cases[] = {
        {"STATUS\n", {"STATUS"}},
        {"\r\n\t\nSTOP\r\nmore\n", {"\r", "\t", "STOP\r", "more"}},
        {"1234567890123456\n", {"1234567890123456"}},  // exactly the limit
        {"12345678901234567\n", {}},                   // one past it, with its line feed
        {"ab\n1234567890123", {"ab"}},                  // the first line's bytes count toward the limit
        // Blank lines count too: after 16 line feeds nothing more fits.
        {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nx\n", {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "x"}},
        {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nx\n", {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
        {"STATUS", {}},  // cut before its line feed
        {"", {}},
    };
    for (const Case& c : cases) {
        auto pair = connect_pair(testing::unique_pipe_name());
        ASSERT_TRUE(pair);
        // The few bytes are written and the client closed before anything is read, so one thread
        // can play both ends.
        ASSERT_TRUE(pair->client.write_all(c.bytes));
        { LocalStream closing = std::move(pair->client); }
        LineReader reader(pair->server.stream, kMax, std::chrono::steady_clock::now() + std::chrono::minutes(1));
        std::vector<std::string> lines;
        // Reads until the first failure. Each case reaches one, at the latest when the closed
        // stream runs out, so the loop ends without a count.
        Result<std::string> line = reader.next_line();
        for (; line; line = reader.next_line()) lines.push_back(*line);
        EXPECT_EQ(lines, c.lines) << c.bytes;
    }
}

TEST(LineReader, a_client_that_drips_blank_lines_is_given_up_at_the_deadline) {
    auto pair = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(pair);
    // A time-out that started afresh with each received byte would never fire against this client;
    // the deadline is a fixed point in time set once for the whole reader.
    LineReader reader(pair->server.stream, kMaxRequestLine, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    // Each blank line comes well within a receive's own time-out; only the one deadline ends the wait.
    ASSERT_TRUE(pair->client.write_all("\n"));
    // One thread plays both ends, so a line feed has to be on its way before each call of
    // next_line, here as well as at the end of the loop body.
    Result<std::string> line = reader.next_line();
    for (; line; line = reader.next_line()) {
        EXPECT_EQ(*line, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)pair->client.write_all("\n");
    }
    EXPECT_FALSE(line);
}

TEST(LocalStream, a_write_to_a_slow_reader_ends_at_its_one_deadline) {
    auto pair = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(pair);
    // The reader takes a little now and then, so every send makes progress within its own time-out: only
    // the one deadline ends a write of far more than the reader will take.
    std::atomic<bool> reading{true};
    // Drains at most 512 bytes per 20 ms and stops on an error, at the end of the stream, or once
    // the flag is cleared.
    std::thread reader([&] {
        std::array<char, 512> buffer{};
        while (reading.load()) {
            if (auto got = pair->client.read_some(buffer); !got || *got == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // 64 MiB against a reader that takes about 15 times 512 bytes, under 8 KiB, in the 300 ms
    // allowed. The write can therefore end only by its deadline.
    const std::string reply(size_t{64} << 20, 'r');
    EXPECT_FALSE(pair->server.stream.write_all_by(reply, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
    // A deadline that has already come refuses even four bytes.
    EXPECT_FALSE(pair->server.stream.write_all_by("late", std::chrono::steady_clock::now()));
    // The flag is cleared first, or the reader could go on draining buffered bytes at its slow
    // pace and hold up the join. The interrupt is for a reader that is waiting in its read at this
    // moment.
    reading.store(false);
    pair->server.stream.interrupt();
    reader.join();

    // A fresh pair, since the first stream was given up in the middle of a reply. It shows the
    // other side of the rule: a short reply well within its deadline arrives whole.
    auto quick = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(quick);
    ASSERT_TRUE(quick->server.stream.write_all_by("DONE 0 0.00\n", std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    std::array<char, 32> buffer{};
    auto got = quick->client.read_some(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(buffer.data(), *got), "DONE 0 0.00\n");
}

TEST(LineReader, gives_up_on_an_overlong_line_while_the_client_still_writes) {
    auto pair = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(pair);
    // The client keeps its end open: the reader must not wait for a line feed or the end. The write runs
    // beside the read, as a pipe holds less than the line.
    bool written = false;
    // One byte more than the limit and no line feed. The reader cannot tell before it has that
    // last byte, so it takes in the whole write, which lets the client finish and be joined. The
    // plain bool is enough because it is read only after the join.
    std::thread client([&] { written = pair->client.write_all(std::string(kMaxRequestLine + 1, 'x')).ok(); });
    LineReader reader(pair->server.stream, kMaxRequestLine, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    EXPECT_FALSE(reader.next_line());
    client.join();
    EXPECT_TRUE(written);

    auto fits = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(fits);
    // The limit counts the text without its line feed, so this line of limit plus one bytes is the
    // longest that passes.
    std::thread fitting_client([&] { written = fits->client.write_all(std::string(kMaxRequestLine, 'y') + "\n").ok(); });
    LineReader fitting(fits->server.stream, kMaxRequestLine, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    auto line = fitting.next_line();
    // Comes before the assertion on the line, as a fatal failure must not leave the test with a
    // joinable thread.
    fitting_client.join();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->size(), kMaxRequestLine);
    EXPECT_TRUE(written);
}

#ifdef _WIN32

TEST(LocalStream, only_pipe_names_are_opened) {
    // A path of an ordinary file, the pipe prefix with no name after it, and a name without the
    // prefix. Windows opens files and pipes through the same call, so the name has to be checked
    // before it is opened.
    for (const std::string name : {"C:\\Windows\\win.ini", "\\\\.\\pipe\\", "norvex-daemon"}) {
        EXPECT_FALSE(LocalStream::connect(name, std::chrono::seconds(1))) << name;
        EXPECT_FALSE(LocalListener::bind(name)) << name;
    }
}

// Between a client's connection and the server's next instance, every instance of the pipe is taken.
TEST(LocalStream, a_client_of_a_busy_pipe_waits_for_the_servers_next_instance) {
    constexpr int kPipeBusy = 231;      // ERROR_PIPE_BUSY
    constexpr int kFileNotFound = 2;    // ERROR_FILE_NOT_FOUND
    constexpr auto kLongWait = std::chrono::seconds(60);
    const std::string pipe = testing::unique_pipe_name();
    auto listener = LocalListener::bind(pipe);
    ASSERT_TRUE(listener) << listener.error().message;
    const AcceptWake wake = listener->wake_handle();
    // The first client takes the only instance; accept has not run, so no other waits.
    auto first = LocalStream::connect(pipe, std::chrono::seconds(5));
    ASSERT_TRUE(first) << first.error();
    // The last argument limits the wait for a busy pipe to 50 ms. When it runs out the caller gets
    // the system's busy error, which tells a pipe that is in use from one that does not exist.
    auto busy = LocalStream::connect(pipe, std::chrono::seconds(5), std::chrono::milliseconds(50));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), os_error_text(kPipeBusy));

    std::optional<Result<LocalStream>> second;
    // Both limits are a minute, so that the client outlasts the pause and the accept below, even
    // on a slow machine.
    std::thread client([&] { second.emplace(LocalStream::connect(pipe, kLongWait, kLongWait)); });
    // Time for the client to meet the busy pipe; one that came later would find the next instance at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto handed = listener->accept();  // hands the first client out and makes the next instance
    ASSERT_TRUE(handed && *handed);
    std::optional<Result<std::optional<AcceptedStream>>> next;
    // Runs on its own thread because it blocks until the second client is in, and this thread has
    // to stay free to wake it if that client fails.
    std::thread accepting([&] { next.emplace(listener->accept()); });
    client.join();
    // A client that gave up would leave that accept waiting for nobody.
    if (!*second) wake.wake();
    accepting.join();
    ASSERT_TRUE(*second) << second->error();
    ASSERT_TRUE(*next && **next);
    ASSERT_TRUE((*second)->write_all("ping\n"));
    std::array<char, 8> buffer{};
    auto received = (**next)->stream.read_some(buffer);
    ASSERT_TRUE(received);
    EXPECT_EQ(std::string_view(buffer.data(), *received), "ping\n");

    // No server at all is no reason to wait.
    auto nobody = LocalStream::connect(testing::unique_pipe_name(), kLongWait, kLongWait);
    ASSERT_FALSE(nobody);
    // A missing pipe is told apart from a busy one by its error, so the minute allowed for waiting
    // must not be spent on it.
    EXPECT_EQ(nobody.error(), os_error_text(kFileNotFound));
}

#else

// True for mode 0600 exactly. The mask leaves out the set-id and sticky bits, and a path that does
// not exist gives false.
bool is_owner_only(const std::string& path) {
    return (std::filesystem::status(path).permissions() & std::filesystem::perms::all) ==
           (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(LocalListener, holds_its_name_with_owner_only_files_and_removes_them_at_close) {
    const std::string pipe = testing::unique_pipe_name();
    const std::string path = socket_path_for_pipe_name(pipe);
    {
        auto listener = LocalListener::bind(pipe);
        ASSERT_TRUE(listener) << listener.error().message;
        EXPECT_TRUE(is_owner_only(path));
        EXPECT_TRUE(is_owner_only(listener_lock_path(pipe)));
    }
    // Leaving the scope destroyed the listener, which has to take both of its files with it.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(listener_lock_path(pipe)));
}

TEST(LocalListener, replaces_only_a_stale_socket_of_its_own_user) {
    const std::string pipe = testing::unique_pipe_name();
    const std::string path = socket_path_for_pipe_name(pipe);
    // A listener that died without cleaning up leaves its socket and lock file behind.
    ASSERT_EQ(testing::run_in_child([&] {
                  auto listener = LocalListener::bind(pipe);
                  testing::end_child_now(listener ? 0 : 3);
              }),
              0);
    // Makes sure that a socket was really left behind; without it the bind below would prove
    // nothing about replacing one.
    ASSERT_TRUE(std::filesystem::is_socket(path));
    auto listener = LocalListener::bind(pipe);
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(LocalStream::connect(pipe, std::chrono::seconds(5)));

    // Plants a regular file, then a directory, where the socket belongs. Neither is a stale
    // socket, so bind has to refuse and leave the entry as it was.
    for (const bool directory : {false, true}) {
        const std::string planted = testing::unique_pipe_name();
        const std::string entry = socket_path_for_pipe_name(planted);
        if (directory) {
            std::filesystem::create_directory(entry);
        } else {
            // The temporary stream is closed at the end of this statement, so the content is in
            // the file before bind looks at it.
            std::ofstream(entry) << "mine";
        }
        auto refused = LocalListener::bind(planted);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ListenFailure::other);
        // 17 is EEXIST: the entry is reported as being in the way and is not removed.
        EXPECT_EQ(refused.error().message, os_error_text(17));
        EXPECT_TRUE(directory ? std::filesystem::is_directory(entry) : *read_file(entry) == "mine");
        std::filesystem::remove(entry);
        // A refused bind must also take away the lock file it made on the way.
        EXPECT_FALSE(std::filesystem::exists(listener_lock_path(planted)));
    }
}

TEST(LocalListener, only_root_and_our_own_user_are_trusted) {
    auto pair = connect_pair(testing::unique_pipe_name());
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->server.peer) << pair->server.peer.error();
    const uint32_t own = pair->server.peer->uid;
    EXPECT_TRUE(is_trusted_peer({0, 1}));
    EXPECT_TRUE(is_trusted_peer({own, 1}));
    // Picks a user that is neither root nor ourselves: 65534, or 65533 when the test itself runs
    // as 65534.
    EXPECT_FALSE(is_trusted_peer({own == 65534 ? 65533u : 65534u, 1}));
}

TEST(LocalListener, a_live_socket_serves_the_name_even_without_its_lock) {
    const std::string pipe = testing::unique_pipe_name();
    const std::string path = socket_path_for_pipe_name(pipe);
    auto first = LocalListener::bind(pipe);
    ASSERT_TRUE(first) << first.error().message;
    // With the lock file gone the second bind can no longer learn from it that the name is served;
    // only the answering socket is left to tell.
    std::filesystem::remove(listener_lock_path(pipe));
    auto second = LocalListener::bind(pipe);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ListenFailure::already_served) << second.error().message;
    // The refused bind must not have taken the live socket for a stale one and removed it.
    EXPECT_TRUE(std::filesystem::is_socket(path));
    EXPECT_TRUE(LocalStream::connect(pipe, std::chrono::seconds(5)));
}

TEST(LocalListener, a_lock_file_that_is_a_link_is_not_followed) {
    testing::ScratchDir scratch;
    const std::string pipe = testing::unique_pipe_name();
    // The lock file lives in the user directory, which has to exist before a link can be planted
    // there.
    ASSERT_TRUE(make_user_directory());
    const std::string lock = listener_lock_path(pipe);
    const std::string target = scratch.path() + "/target";
    // The target does not exist, so opening the lock through the link with creation allowed would
    // make it. That its path stays empty shows the link was not followed.
    std::filesystem::create_symlink(target, lock);
    auto refused = LocalListener::bind(pipe);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(std::filesystem::exists(target));
    // The link lies outside the scratch directory and has to be removed by hand.
    std::filesystem::remove(lock);
}

TEST(LocalListener, processes_of_one_user_share_one_lock_whatever_their_temporary_directory) {
    testing::ScratchDir scratch;
    const std::string pipe = testing::unique_pipe_name();
    test::ScopedEnv env;
    env.set("TMPDIR", scratch / "first");
    const std::string lock = listener_lock_path(pipe);
    // The lock is named after what follows the last backslash, so \\.\pipe\name gives name.lock in
    // the user directory, with TMPDIR playing no part.
    EXPECT_EQ(lock, join_path(user_directory(), std::string(pipe.substr(pipe.rfind('\\') + 1)) + ".lock"));
    auto first = LocalListener::bind(pipe);
    ASSERT_TRUE(first) << first.error().message;
    // Without its socket only the lock tells the second process that the name is served.
    std::filesystem::remove(socket_path_for_pipe_name(pipe));
    env.set("TMPDIR", scratch / "second");
    EXPECT_EQ(listener_lock_path(pipe), lock);
    // The child exits with 0 only for a refusal as already served; a bind that succeeds or fails
    // for some other reason gives 1.
    EXPECT_EQ(testing::run_in_child([&] {
                  auto second = LocalListener::bind(pipe);
                  testing::end_child_now(!second && second.error().kind == ListenFailure::already_served ? 0 : 1);
              }),
              0);
}

TEST(LocalListener, a_socket_name_another_user_holds_is_reported_with_its_owner) {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
    const std::string pipe = testing::unique_pipe_name();
    const std::string path = socket_path_for_pipe_name(pipe);
    EXPECT_FALSE(foreign_endpoint(pipe));
    // The child becomes user 65534, binds and ends without cleaning up, which leaves a socket
    // owned by that user. Status 3 means the change of user failed, 1 that the bind did.
    ASSERT_EQ(testing::run_in_child([&] {
                  if (!testing::become_user(65534)) testing::end_child_now(3);
                  testing::end_child_now(LocalListener::bind(pipe) ? 0 : 1);
              }),
              0);
    const auto foreign = foreign_endpoint(pipe);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->path, path);
    EXPECT_EQ(foreign->owner_uid, 65534u);
    EXPECT_EQ(foreign_endpoint_text(*foreign), path + " 已被其他用户 (uid 65534) 占用");
    // Root would be able to delete the entry, yet a stale socket is replaced only if it is our
    // own. The refusal has its own kind and names the owner.
    auto refused = LocalListener::bind(pipe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ListenFailure::foreign_owner);
    EXPECT_EQ(refused.error().message, foreign_endpoint_text(*foreign));
    EXPECT_TRUE(std::filesystem::is_socket(path));
    std::filesystem::remove(path);
}

TEST(LocalListener, another_users_client_is_refused_by_mode_and_by_admission) {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to run a client as another user (uid 65534)";
    const std::string pipe = testing::unique_pipe_name();
    auto listener = LocalListener::bind(pipe);
    ASSERT_TRUE(listener) << listener.error().message;
    // The exit status tells how far the client got: 4 it could not change user, 5 it could not
    // connect, 6 it received a byte or an error, 0 it saw the stream end without a byte.
    auto connect_as_nobody = [&] {
        return testing::run_in_child_within(20, [&] {
            if (!testing::become_user(65534)) testing::end_child_now(4);
            auto client = LocalStream::connect(pipe, std::chrono::seconds(5));
            if (!client) testing::end_child_now(5);
            std::array<char, 8> buffer{};
            auto received = client->read_some(buffer);
            testing::end_child_now(received && *received == 0 ? 0 : 6);
        });
    };
    EXPECT_EQ(connect_as_nobody(), 5);

    // Opens the socket file to everyone, so that the client gets past the file mode and the second
    // barrier, admission, is tested by itself.
    std::filesystem::permissions(socket_path_for_pipe_name(pipe), std::filesystem::perms::all);
    int status = -1;
    // The client waits in its read until the server closes the stream, so it runs beside the
    // accept and the refusal.
    std::thread child([&] { status = connect_as_nobody(); });
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted && *accepted);
    auto admitted = admit_peer(**accepted);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), "拒绝非预期用户的 Named Pipe 客户端: pid=" + std::to_string((*accepted)->peer->pid));
    accepted->reset();  // the refused client sees the end of the stream, and not one byte
    child.join();
    EXPECT_EQ(status, 0);
}

#endif

}  // namespace
}  // namespace norvex::sys
