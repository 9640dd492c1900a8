#include "sys/local_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/scripted_server.hpp"
#include "support/wine.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex::sys {
namespace {

TEST(LocalSocket, socket_path_follows_the_pipe_name) {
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

TEST(LocalListener, accept_hands_back_who_connected) {
    const std::string pipe = testing::unique_pipe_name();
    auto listener = LocalListener::bind(pipe);
    ASSERT_TRUE(listener) << listener.error();
    auto client = LocalStream::connect(pipe, std::chrono::seconds(1));
    ASSERT_TRUE(client) << client.error();
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->peer.pid, current_process_id());
    EXPECT_TRUE(is_trusted_peer(accepted->peer));
    // The stream is live both ways.
    ASSERT_TRUE(client->write_all("ping"));
    ASSERT_TRUE(client->shutdown_write());
    std::array<char, 8> buffer{};
    auto received = accepted->stream.read_some(buffer);
    ASSERT_TRUE(received);
    EXPECT_EQ(std::string_view(buffer.data(), *received), "ping");
}

#ifdef _WIN32

TEST(LocalListener, a_name_that_has_a_server_is_refused) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine does not enforce the first pipe instance";
    const std::string pipe = testing::unique_pipe_name();
    auto first = LocalListener::bind(pipe);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(LocalListener::bind(pipe));
}

TEST(LocalStream, only_pipe_names_are_opened) {
    for (const std::string name : {"C:\\Windows\\win.ini", "\\\\.\\pipe\\", "norvex-daemon"}) {
        EXPECT_FALSE(LocalStream::connect(name, std::chrono::seconds(1))) << name;
        EXPECT_FALSE(LocalListener::bind(name)) << name;
    }
}

#else

TEST(LocalListener, replaces_only_a_stale_socket_of_its_own_user) {
    const std::string pipe = testing::unique_pipe_name();
    const std::string path = socket_path_for_pipe_name(pipe);
    {
        auto first = LocalListener::bind(pipe);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // A socket left behind by a listener of the same user (still bound here) may be taken over.
        auto second = LocalListener::bind(pipe);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(LocalStream::connect(pipe, std::chrono::seconds(1)));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::string planted = testing::unique_pipe_name();
    const std::string file = socket_path_for_pipe_name(planted);
    std::ofstream(file) << "mine";
    EXPECT_FALSE(LocalListener::bind(planted));
    EXPECT_EQ(*read_file(file), "mine");
    std::filesystem::remove(file);
}

TEST(LocalListener, only_root_and_our_own_user_are_trusted) {
    const std::string pipe = testing::unique_pipe_name();
    auto listener = LocalListener::bind(pipe);
    ASSERT_TRUE(listener) << listener.error();
    auto client = LocalStream::connect(pipe, std::chrono::seconds(1));
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error();
    const uint32_t own = accepted->peer.uid;
    EXPECT_TRUE(is_trusted_peer({0, 1}));
    EXPECT_TRUE(is_trusted_peer({own, 1}));
    EXPECT_FALSE(is_trusted_peer({own == 65534 ? 65533u : 65534u, 1}));
}

#endif

}  // namespace
}  // namespace norvex::sys
