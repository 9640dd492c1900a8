/*
 * Covers the steps around starting the daemon with elevation: quoting the root for the command
 * line, refusing roots that cannot be passed, finding the program, and asking whether this process
 * is elevated. No test gets as far as a real elevated start.
 */
#include "client/daemon_launch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "client/daemon_client.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::daemon_client {
namespace {

using testing::ScratchDir;

TEST(DaemonLaunch, quotes_a_root_only_when_it_is_empty_or_holds_white_space) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\", "C:\\"},
        {"D:\\data", "D:\\data"},
        {"", "\"\""},
        {"D:\\My Files\\", "\"D:\\My Files\\\\\""},
        {"D:\\My Files\\\\", "\"D:\\My Files\\\\\\\\\""},
        {"D:\\a b\\c", "\"D:\\a b\\c\""},
        {"tab\there", "\"tab\there\""},
        {"D:\\全角\u3000空白", "\"D:\\全角\u3000空白\""},
        {"nbsp\u00a0", "\"nbsp\u00a0\""},
    };
    for (const auto& [root, quoted] : cases) EXPECT_EQ(quoted_daemon_root(root), quoted) << root;
}

TEST(DaemonLaunch, refuses_a_root_holding_a_double_quote_before_anything_starts) {
    EXPECT_EQ(launch_daemon_elevated("D:\\a\"b").error(), kRootHoldsQuote);
    EXPECT_EQ(launch_daemon_elevated("\"").error(), kRootHoldsQuote);
}

#ifndef _WIN32
TEST(DaemonLaunch, has_no_elevation_prompt_on_posix) {
    EXPECT_EQ(launch_daemon_elevated("C:\\").error(), kStartFailed + sys::os_error_text(ENOTSUP));
}
#endif

TEST(DaemonLaunch, finds_the_program_as_a_file_beside_the_given_path) {
    ScratchDir with_program;
    ScratchDir with_directory;
    ScratchDir without;
    const std::string program = with_program.write(std::string(kDaemonExecutable), "program");
    // A directory bearing the program's name must not be taken for the program.
    ASSERT_TRUE(sys::create_directories(with_directory / std::string(kDaemonExecutable)));
    // The path is a Result, so a failed lookup of the module's own path can be handed on as it is
    // and finds nothing.
    const std::pair<Result<std::string>, std::optional<std::string>> cases[] = {
        {with_program / "host.node", program},
        {with_directory / "host.node", std::nullopt},
        {without / "host.node", std::nullopt},
        {std::string("host.node"), std::nullopt},
        {make_error("no module"), std::nullopt},
    };
    for (const auto& [path, found] : cases) EXPECT_EQ(daemon_program_beside(path), found) << (path ? *path : path.error());
}

TEST(DaemonLaunch, the_test_seam_stands_in_for_the_elevation_only_with_a_test_pipe) {
    test::ScopedEnv env;
    env.set("_MFT_TEST_PIPE_SUFFIX", "launch-seam");
    env.set("_MFT_TEST_ELEVATION", "elevated");
    EXPECT_TRUE(is_process_elevated().value());
    env.set("_MFT_TEST_ELEVATION", "unelevated");
    EXPECT_FALSE(is_process_elevated().value());
    env.set("_MFT_TEST_ELEVATION", "true");
    EXPECT_EQ(is_process_elevated().error(), "读取当前进程提升状态失败: _MFT_TEST_ELEVATION=true");
    // The unusable value "true" is still set, so success below shows that it is no longer read.
    // Only ok() is checked, since the real answer depends on how the tests are run.
    env.set("_MFT_TEST_PIPE_SUFFIX", std::nullopt);
    EXPECT_TRUE(is_process_elevated().ok());
}

}  // namespace
}  // namespace norvex::daemon_client
