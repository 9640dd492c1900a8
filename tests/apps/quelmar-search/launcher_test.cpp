/*
 * Checks the daemon launcher from its parts up to whole launches. In a whole launch, the Launch
 * fixture points the environment at a scratch log directory, a pipe name of its own and a child
 * routine, then calls the launcher inside this process. The child is this program run again, and
 * its output lands in the log file, so a test compares two records: the messages collected from
 * the launcher's callback and the log's lines. The remaining tests call the path, record, exit
 * code, readiness and log opening functions directly, the last of these against links and foreign
 * owners.
 */
#include "quelmar-search/launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "protocol/daemon_paths.hpp"
#include "support/child_process.hpp"
#include "support/output_pattern.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/scripted_server.hpp"
#include "support/wine.hpp"
#include "sys/files.hpp"
#include "sys/local_socket.hpp"
#include "sys/platform.hpp"
#include "sys/process.hpp"
#include "sys/user_directory.hpp"
#ifndef _WIN32
#include "support/special_files.hpp"
#endif

namespace norvex::quelmar {
namespace {

using norvex::testing::ScratchDir;

// Stands in for the daemon that the launcher starts (this test program, run again): prints its arguments
// and its _MFT_DAEMON, then the pipe line the daemon prints, answers one connection on the test pipe,
// notes that in the log and ends. It gives up after a minute without a client.
const norvex::testing::ChildRoutine kAnsweringDaemon("answering_daemon", [](const std::vector<std::string>& args) {
    // The watchdog has a thread of its own because the routine below blocks in accept; ending the
    // process from here works even then. The exit codes 2, 3 and 4 differ so that the launcher's
    // message tells which step failed.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        norvex::testing::end_child_now(2);
    }).detach();
    // The brackets show where each argument begins and ends: a root of "C:\a b" must arrive as
    // [C:\a b], not as [C:\a][b].
    for (const std::string& arg : args) std::printf("[%s]", arg.c_str());
    std::printf("\n_MFT_DAEMON=%s\n监听管道: %s\n", sys::env_var("_MFT_DAEMON").value_or("(unset)").c_str(),
                daemon_pipe_name().c_str());
    // Output into a file is normally held in a buffer, so it is flushed here, before the wait for
    // a client, and again before the process is ended.
    std::fflush(stdout);
    auto listener = sys::LocalListener::bind(daemon_pipe_name());
    if (!listener) norvex::testing::end_child_now(3);
    auto accepted = listener->accept();
    // Accepting can fail, or succeed without a connection; both must be ruled out before the
    // stream is used.
    if (!accepted || !*accepted) norvex::testing::end_child_now(4);
    sys::LocalStream& stream = (*accepted)->stream;
    (void)norvex::testing::read_request(stream);
    (void)stream.write_all("STATUS 0 0 0 0.000\n");
    (void)stream.shutdown_write();
    // Printed last, so a reader who finds this line in the log knows that the lines before it are
    // there too.
    std::printf("served\n");
    std::fflush(stdout);
    norvex::testing::end_child_now(0);
});

// A path spelt with the host's separator alone, as the launcher shows the log's.
std::string host_form(std::string path) {
    std::replace(path.begin(), path.end(), '/', sys::kHostSeparator);
    return path;
}

// A daemon that gives up before it listens, as one without a loadable volume does.
const norvex::testing::ChildRoutine kFailingDaemon("failing_daemon", [](const std::vector<std::string>&) {
    // This goes to stderr while the other routine prints to stdout; the tests find both in the
    // log, which shows that the launcher redirects both streams.
    std::fprintf(stderr, "没有可用的 Windows 卷可供 daemon 索引\n");
    norvex::testing::end_child_now(1);
});

// A launch in a scratch directory: the log under its LOCALAPPDATA, a test pipe of its own, and the
// daemon child played by a routine of this program.
class Launch {
public:
    explicit Launch(const char* daemon_routine) {
        // The process id keeps test programs running side by side apart, and the counter does so
        // for launches within one of them: process 4242 gets "launcher-4242-0", then
        // "launcher-4242-1".
        static std::atomic<uint32_t> counter{0};
        env_.set("_MFT_TEST_PIPE_SUFFIX",
                 "launcher-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(counter.fetch_add(1)));
        env_.set("LOCALAPPDATA", dir_ / "app");
        env_.set("NORVEX_TEST_CHILD_ROUTINE", std::string(daemon_routine));
        // Both variables are cleared so that values from the surrounding environment cannot decide
        // a test; a test that needs them sets them before run().
        env_.set("_MFT_ALLOW_UNELEVATED_DAEMON", std::nullopt);
        env_.set("_MFT_TEST_ELEVATION", std::nullopt);
    }

    void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

    int run(const std::string& root) {
        // The text is appended as it comes, so messages are split into lines only after the launch
        // has returned. A second run would add to the first one's text.
        return launch_daemon(root, [this](std::string_view text) { err_ += text; });
    }

    const std::string& err() const { return err_; }
    std::string log_path() const { return host_form(dir_ / "app/norvex/logs/daemon.log"); }
    std::string log() const {
        // A log that cannot be read, for instance because it does not exist yet, counts as empty,
        // which lets log_holding poll from the start.
        auto text = sys::read_file(log_path());
        return text ? *text : std::string();
    }

    // The log once it holds `text` (the child writes it on its own time); what it holds after a minute
    // otherwise.
    std::string log_holding(std::string_view text) const {
        // 6000 attempts with pauses of 10 ms make the minute, not counting the time spent reading.
        for (int attempt = 0; attempt < 6000; ++attempt) {
            std::string now = log();
            if (now.find(text) != std::string::npos) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return log();
    }

private:
    // Declared before env_ and therefore destroyed after it, so the directory outlives the
    // settings that name it.
    ScratchDir dir_;
    test::ScopedEnv env_;
    std::string err_;
};

TEST(Launcher, keeps_the_log_below_local_app_data_or_else_the_users_directory) {
    test::ScopedEnv env;
    env.set("LOCALAPPDATA", "/base");
    EXPECT_EQ(daemon_log_path(), host_form("/base/norvex/logs/daemon.log"));
    // Without the variable the log sits in "logs" directly below the user's directory, with no
    // "norvex" level added here.
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(daemon_log_path(), host_form(sys::user_directory() + "/logs/daemon.log"));
}

TEST(Launcher, writes_the_record_compact_with_its_keys_in_name_order) {
    // The root D:\My Files\"x" has its backslashes doubled and its quotes escaped, as JSON
    // demands; the literal below escapes that once more for C++.
    EXPECT_EQ(launcher_record(true, 1700000000123, 4242, "D:\\My Files\\\"x\"").value(),
              "ELEVATION_LAUNCHER {\"consoleVisible\":true,\"observedAtUnixMs\":1700000000123,\"pid\":4242,"
              "\"root\":\"D:\\\\My Files\\\\\\\"x\\\"\"}\n");
    EXPECT_EQ(launcher_record(false, 0, 1, "/").value(),
              "ELEVATION_LAUNCHER {\"consoleVisible\":false,\"observedAtUnixMs\":0,\"pid\":1,\"root\":\"/\"}\n");
    // The byte 0xff never occurs in UTF-8, so such a root yields an error and not a malformed
    // record.
    EXPECT_FALSE(launcher_record(false, 0, 1, "bad \xff"));
}

TEST(Launcher, names_an_exit_code_in_decimal_or_an_exception_status_in_hex) {
    // The form changes where the top bit is set: 0x7fffffff is still decimal, 0x80000000 is the
    // first in hex, written with lowercase digits.
    const std::pair<uint32_t, std::string> cases[] = {
        {0, "exit code: 0"},       {1, "exit code: 1"},         {137, "exit code: 137"},
        {0x7fffffff, "exit code: 2147483647"}, {0x80000000, "exit code: 0x80000000"}, {0xC0000005, "exit code: 0xc0000005"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(exit_code_text(code), text) << code;
}

TEST(Launcher, a_daemon_that_answers_even_with_nothing_is_ready_and_none_times_out) {
    // Nothing is launched here; the object serves for its private pipe name, so the routine named
    // does not matter.
    Launch launch("failing_daemon");
    {
        // The one scripted reply is empty, and the connection alone has to count as an answer. The
        // inner block destroys the server before the second wait, which must find nobody.
        norvex::testing::ScriptedServer daemon(daemon_pipe_name(), {std::string()});
        EXPECT_TRUE(wait_for_daemon_ready(nullptr));
    }
    EXPECT_EQ(wait_for_daemon_ready(nullptr, std::chrono::milliseconds(0)).error(), "等待 daemon 就绪超时（0 秒）");
}

TEST(Launcher, an_elevated_launch_records_itself_starts_the_daemon_with_its_log_and_waits_until_it_answers) {
    Launch launch("answering_daemon");
    // "true" is not "1": the elevation test runs, and says elevated.
    launch.set("_MFT_ALLOW_UNELEVATED_DAEMON", "true");
    launch.set("_MFT_TEST_ELEVATION", "elevated");
    // The launcher returns 0 once the daemon has answered, so the child may still be writing its
    // last line at this point.
    ASSERT_EQ(launch.run("C:\\a b"), 0) << launch.err();
    const std::vector<std::string> messages = norvex::testing::printed_lines(launch.err());
    ASSERT_EQ(messages.size(), 3u) << launch.err();
    // The child's process id is not known beforehand, hence the wildcard.
    EXPECT_TRUE(norvex::testing::matches_output(messages[0], "daemon 后台进程已创建 (PID: *)，正在等待就绪...")) << messages[0];
    EXPECT_EQ(messages[1], "日志: " + launch.log_path());
    EXPECT_EQ(messages[2], "daemon 已就绪。使用 'quelmar-search status' 查看状态。");

    // Waits for "served" with its newline, so that the last line is complete when the five are
    // counted: the record, the arguments, the variable, the pipe and this one.
    const std::vector<std::string> log = norvex::testing::printed_lines(launch.log_holding("served\n"));
    ASSERT_EQ(log.size(), 5u) << launch.log();
    const std::string prefix = "ELEVATION_LAUNCHER ";
    ASSERT_TRUE(log[0].starts_with(prefix)) << log[0];
    auto record = json::parse(log[0].substr(prefix.size()));
    ASSERT_TRUE(record) << record.error();
    const json::Document ordered = json::Document::parse(log[0].substr(prefix.size()));
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"consoleVisible", "observedAtUnixMs", "pid", "root"}));
    EXPECT_EQ((*record)["consoleVisible"], false);
    EXPECT_GT((*record)["observedAtUnixMs"].get<uint64_t>(), 0u);
    // The record names the launching process, which is this test program, and not the child whose
    // PID the first message gives.
    EXPECT_EQ((*record)["pid"], sys::current_process_id());
    EXPECT_EQ((*record)["root"], "C:\\a b");
    EXPECT_EQ(log[1], "[daemon][-r][C:\\a b]");
    EXPECT_EQ(log[2], "_MFT_DAEMON=1");
    EXPECT_EQ(log[3], "监听管道: " + daemon_pipe_name());
    EXPECT_EQ(log[4], "served");
}

TEST(Launcher, a_daemon_that_ends_before_it_answers_fails_the_launch_and_an_allowed_launch_writes_no_record) {
    Launch launch("failing_daemon");
    launch.set("_MFT_ALLOW_UNELEVATED_DAEMON", "1");
    // Even with the elevation test set to say elevated, the value "1" above wins: the exact
    // comparison of the log below leaves no room for a record.
    launch.set("_MFT_TEST_ELEVATION", "elevated");
    EXPECT_EQ(launch.run("C:\\x"), 1);
    const std::vector<std::string> messages = norvex::testing::printed_lines(launch.err());
    ASSERT_EQ(messages.size(), 3u) << launch.err();
    EXPECT_EQ(messages[2], "启动 daemon 失败: daemon 在 IPC 就绪前退出: exit code: 1");
    // No polling is needed, as the launcher has already seen the child exit and its output is
    // complete.
    EXPECT_EQ(launch.log(), "没有可用的 Windows 卷可供 daemon 索引\n");
}

TEST(Launcher, opens_the_log_in_directories_of_its_owner_alone) {
    ScratchDir dir;
    const std::string log_path = dir / "app/norvex/logs/daemon.log";
    auto log = open_daemon_log(log_path);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(log->write_all("line\n"));
    // Read back while the log is still open, so the line must reach the file without waiting for a
    // close.
    EXPECT_EQ(sys::read_file(log_path).value(), "line\n");
    if (sys::kPlatformName != "win32") {
        for (const char* private_dir : {"app/norvex", "app/norvex/logs"}) {
            // The mask drops bits beyond the nine permission bits, such as a set-group-ID bit
            // inherited from the parent, which would otherwise spoil the comparison with 0700.
            EXPECT_EQ(std::filesystem::status(dir / private_dir).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all)
                << private_dir;
        }
    }
}

TEST(Launcher, refuses_a_log_or_log_directory_reached_through_a_link_and_leaves_the_target_alone) {
    if (norvex::testing::running_under_wine()) GTEST_SKIP() << "Wine cannot make symbolic links";
    const std::string link_refused = sys::os_error_text(sys::kPlatformName == "win32" ? 1921 : ELOOP);
    for (const char* link : {"app/norvex", "app/norvex/logs", "app/norvex/logs/daemon.log"}) {
        ScratchDir dir;
        const std::string target = dir / "elsewhere";
        // Creates the parents alone, since the last component must be free for the link itself.
        ASSERT_TRUE(sys::create_directories(sys::parent_path(dir / link)));
        const bool is_log = std::string_view(link).ends_with(".log");
        if (is_log) {
            // Large enough to be rotated, were it followed.
            auto file = sys::File::create(target);
            ASSERT_TRUE(file && file->set_length(kLogRotationBytes));
            std::filesystem::create_symlink(target, dir / link);
        } else {
            ASSERT_TRUE(sys::create_directories(target));
            std::filesystem::create_directory_symlink(target, dir / link);
        }
        // The path opened is the same in each round; what varies is the level at which the link
        // sits.
        auto log = open_daemon_log(dir / "app/norvex/logs/daemon.log");
        ASSERT_FALSE(log) << link;
        // A linked log is refused when the file is opened, a linked directory earlier, while the
        // directories are being made; the prefix of the message tells these apart.
        EXPECT_EQ(log.error(), std::string(is_log ? "打开 daemon 日志失败: " : "创建 daemon 日志目录失败: ") + link_refused) << link;
        if (is_log) {
            // An unchanged size and no ".1" file show that the target was neither written to nor
            // rotated.
            EXPECT_EQ(std::filesystem::file_size(target), kLogRotationBytes);
            EXPECT_FALSE(std::filesystem::exists(dir / "app/norvex/logs/daemon.log.1"));
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(target)) << link;
        }
    }
}

#ifndef _WIN32
TEST(Launcher, refuses_a_log_directory_of_another_user) {
    if (!norvex::testing::running_as_root()) GTEST_SKIP() << "only root can give a directory away";
    for (const char* theirs : {"app/norvex", "app/norvex/logs"}) {
        ScratchDir dir;
        // The whole chain is made first and then one level handed over, so a foreign parent is
        // tested even with "logs" still belonging to the user running the test.
        ASSERT_TRUE(sys::create_directories(dir / "app/norvex/logs"));
        ASSERT_TRUE(norvex::testing::give_to_user(dir / theirs, 65534));
        auto log = open_daemon_log(dir / "app/norvex/logs/daemon.log");
        ASSERT_FALSE(log) << theirs;
        // Root could ordinarily write into such a directory, so the refusal has to come from a
        // look at the owner, not from denied access.
        EXPECT_EQ(log.error(), "创建 daemon 日志目录失败: " + sys::os_error_text(EPERM)) << theirs;
        EXPECT_FALSE(std::filesystem::exists(dir / "app/norvex/logs/daemon.log")) << theirs;
    }
}
#endif

}  // namespace
}  // namespace norvex::quelmar
