#include "sys/local_socket.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_dir.hpp"
#include "sys/files.hpp"

namespace norvex::sys {
namespace {

using testing::ScratchDir;

TEST(LocalSocket, socket_path_follows_the_pipe_name) {
    EXPECT_EQ(socket_path_for_pipe_name("\\\\.\\pipe\\norvex-daemon"), "/tmp/norvex-daemon.sock");
    EXPECT_EQ(socket_path_for_pipe_name("\\\\.\\pipe\\norvex-daemon-test-a_1"), "/tmp/norvex-daemon-test-a_1.sock");
}

TEST(LocalListener, replaces_only_a_stale_socket_of_its_own_user) {
    ScratchDir dir;
    const std::string path = dir / "d.sock";
    {
        auto first = LocalListener::bind(path);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // A socket left behind by a listener of the same user (still bound here) may be taken over.
        auto second = LocalListener::bind(path);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(LocalStream::connect(path, std::chrono::seconds(1)));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::string file = dir.write("f.sock", "mine");
    EXPECT_FALSE(LocalListener::bind(file));
    EXPECT_EQ(*read_file(file), "mine");
}

}  // namespace
}  // namespace norvex::sys
