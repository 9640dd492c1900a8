// The built program's "daemon" launcher: what it writes, its exit status and what it does to the log, with
// the log below a scratch LOCALAPPDATA, a test pipe of its own and a root no daemon can load, so that the
// child it starts gives up at once. The program runs through the POSIX process helpers.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_support.hpp"
#include "quelmar-search/launcher.hpp"
#include "support/child_process.hpp"
#include "support/output_pattern.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"
#include "sys/local_socket.hpp"

namespace norvex::quelmar {
namespace {

using norvex::testing::ProgramRun;
using norvex::testing::ScratchDir;

// The last line of a failed launch. The code 1 is the exit status of the child, not of the
// launcher, although the launcher ends with 1 as well.
const std::string kChildEnded = "启动 daemon 失败: daemon 在 IPC 就绪前退出: exit code: 1";

// One launch environment per object: a pipe name, a scratch directory and the variables the
// started program inherits. The constructor sets defaults under which the launcher gets as far as
// starting a child and the child then finds no root. A test changes single variables with set()
// before it calls run(). Members are destroyed in reverse order, so the environment goes before
// the directory its values point into.
class LauncherRun {
public:
    LauncherRun() {
        env_.set("LOCALAPPDATA", dir_ / "app");
        env_.set("_MFT_TEST_CACHE_ROOT", dir_ / "cache");
        env_.set("_MFT_TEST_DAEMON_ROOTS", root());
        env_.set("_MFT_ALLOW_UNELEVATED_DAEMON", "1");
        // These two are removed rather than set, so that values from the surrounding environment
        // cannot leak in. With _MFT_DAEMON present the program would act as the daemon itself
        // instead of launching one.
        env_.set("_MFT_TEST_ELEVATION", std::nullopt);
        env_.set("_MFT_DAEMON", std::nullopt);
    }

    void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

    ProgramRun run() { return run_with_root(root()); }
    // The scratch directory also takes the captured output streams. The root given here is the
    // command line's; a test that wants a daemon to serve must point _MFT_TEST_DAEMON_ROOTS at the
    // same folder, as the constructor has set it to the missing one.
    ProgramRun run_with_root(const std::string& root) {
        return norvex::testing::run_collecting_streams(dir_, {QUELMAR_SEARCH_PATH, "daemon", "-r", root});
    }
    ProgramRun stop() { return norvex::testing::run_collecting_streams(dir_, {QUELMAR_SEARCH_PATH, "stop"}); }

    // Nothing creates this folder, which is what makes the child give up.
    std::string root() const { return dir_ / "missing"; }
    const ScratchDir& dir() const { return dir_; }
    std::string log_path() const { return dir_ / "app/norvex/logs/daemon.log"; }

private:
    testing::OwnPipeName pipe_;
    ScratchDir dir_;
    test::ScopedEnv env_;
};

// Setting the length without writing gives a file of 16 MiB at almost no cost in disk space or
// time. The assertions leave this helper alone, not the calling test.
void make_sparse_file(const std::string& path, uint64_t size) {
    auto file = sys::File::create(path);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->set_length(size));
}

// The error stream holds exactly three lines in a fixed order: the child's process id, the log's
// path, then the failure. The log exists afterwards because it is opened for the child before the
// launch can fail.
TEST(DaemonLauncher, a_child_that_exits_before_it_answers_fails_the_launch_with_its_exit_code) {
    LauncherRun launch;
    const ProgramRun run = launch.run();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> messages = norvex::testing::printed_lines(run.err);
    ASSERT_EQ(messages.size(), 3u) << run.err;
    EXPECT_TRUE(norvex::testing::matches_output(messages[0], "daemon 后台进程已创建 (PID: *)，正在等待就绪...")) << messages[0];
    EXPECT_EQ(messages[1], "日志: " + launch.log_path());
    EXPECT_EQ(messages[2], kChildEnded);
    EXPECT_TRUE(std::filesystem::exists(launch.log_path()));
}

// One byte below the limit the log stays and its predecessor keeps the 5 bytes of "older". At the
// limit the log takes the predecessor's place, so that file then has the full size and "older" is
// gone.
TEST(DaemonLauncher, rotates_a_log_of_16_mib_and_not_one_byte_less) {
    for (const uint64_t size : {kLogRotationBytes - 1, kLogRotationBytes}) {
        LauncherRun launch;
        ASSERT_TRUE(sys::create_directories(sys::parent_path(launch.log_path())));
        make_sparse_file(launch.log_path(), size);
        const std::string predecessor = launch.log_path() + ".1";
        launch.dir().write("app/norvex/logs/daemon.log.1", "older");
        // Rotation does not change the outcome: both launches end as the plain failing one does.
        EXPECT_EQ(norvex::testing::printed_lines(launch.run().err).back(), kChildEnded) << size;
        const bool rotated = size == kLogRotationBytes;
        EXPECT_EQ(std::filesystem::file_size(predecessor), rotated ? size : 5u) << size;
        // The launch appends to whichever log it opened; a rotated one starts afresh.
        EXPECT_EQ(std::filesystem::file_size(launch.log_path()) >= size, !rotated) << size;
    }
}

// The whole error text is compared, so the line that announces a created child cannot have been
// written. A file where the base directory should be gives ENOTDIR, and a symbolic link in place
// of the log gives ELOOP, since the launcher does not follow it.
TEST(DaemonLauncher, a_log_it_cannot_set_up_starts_no_child_and_fails) {
    LauncherRun file_base;
    const std::string base = file_base.dir().write("app", "a file");
    file_base.set("LOCALAPPDATA", base);
    const ProgramRun not_a_directory = file_base.run();
    EXPECT_EQ(not_a_directory.exit_status, 1);
    EXPECT_EQ(not_a_directory.err, "创建 daemon 日志目录失败: " + sys::os_error_text(ENOTDIR) + "\n");

    LauncherRun linked;
    const std::string target = linked.dir().write("target", "kept");
    ASSERT_TRUE(sys::create_directories(sys::parent_path(linked.log_path())));
    std::filesystem::create_symlink(target, linked.log_path());
    const ProgramRun link = linked.run();
    EXPECT_EQ(link.exit_status, 1);
    EXPECT_EQ(link.err, "打开 daemon 日志失败: " + sys::os_error_text(ELOOP) + "\n");
    // The link's target is untouched: nothing was appended through the link.
    EXPECT_EQ(sys::read_file(target).value(), "kept");
}

// The elevation state is made unreadable, so a launch that tests it fails there, and one that
// skips the test reaches the child. This tells the two paths apart whichever user runs the suite.
// Values such as "true" and "01" count as not set.
TEST(DaemonLauncher, only_exactly_1_lets_a_launch_skip_the_elevation_test) {
    for (const std::optional<std::string> allowed : {std::optional<std::string>(), std::optional<std::string>("true"),
                                                     std::optional<std::string>("01"), std::optional<std::string>("1")}) {
        LauncherRun launch;
        launch.set("_MFT_ALLOW_UNELEVATED_DAEMON", allowed);
        launch.set("_MFT_TEST_ELEVATION", "unreadable");
        const ProgramRun run = launch.run();
        const std::string label = allowed.value_or("(unset)");
        EXPECT_EQ(run.exit_status, 1) << label;
        if (allowed == "1") {
            EXPECT_EQ(norvex::testing::printed_lines(run.err).back(), kChildEnded) << label;
        } else {
            EXPECT_EQ(run.err, "无法判断 daemon 权限: 读取当前进程提升状态失败: _MFT_TEST_ELEVATION=unreadable\n") << label;
            // The elevation test comes before the log is set up, so a refused launch leaves no
            // directory behind.
            EXPECT_FALSE(std::filesystem::exists(launch.dir() / "app")) << label;
        }
    }
}

// The scripted reply is an empty string: any answer at all counts as a running daemon, whatever it
// says. The single STATUS request shows that the launcher asks once and then stops.
TEST(DaemonLauncher, with_a_daemon_answering_it_starts_nothing_and_leaves_the_log_alone) {
    LauncherRun launch;
    const std::string log = launch.dir().write("app/norvex/logs/daemon.log", "kept\n");
    testing::ScriptedDaemon daemon(std::vector<std::optional<std::string>>{std::string()});
    const ProgramRun run = launch.run();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "daemon 已在运行中。\n");
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{"STATUS\n"});
    EXPECT_EQ(sys::read_file(log).value(), "kept\n");
}

// Covers the success path with a real daemon: the launch returns once the daemon answers, a second
// launch finds it, and stop ends it.
TEST(DaemonLauncher, starts_a_daemon_that_serves_and_then_finds_it_running) {
    LauncherRun launch;
    ASSERT_TRUE(sys::create_directories(launch.dir() / "journal"));
    launch.dir().write("vol/report.txt", "x");
    const std::string volume = norvex::testing::on_drive_c(launch.dir() / "vol");
    // Both this variable and the command line's root name the volume, replacing the missing folder
    // from the constructor.
    launch.set("_MFT_TEST_DAEMON_ROOTS", volume);
    launch.set("_MFT_TEST_JOURNAL_DIR", launch.dir() / "journal");
    const ProgramRun started = launch.run_with_root(volume);
    EXPECT_EQ(started.exit_status, 0) << started.err;
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(norvex::testing::printed_lines(started.err).back(), "daemon 已就绪。使用 'quelmar-search status' 查看状态。");
    EXPECT_NE(sys::read_file(launch.log_path()).value().find("监听管道: " + daemon_pipe_name() + "\n"), std::string::npos);

    const ProgramRun again = launch.run_with_root(volume);
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.err, "daemon 已在运行中。\n");

    EXPECT_EQ(launch.stop().out, "守护进程已停止。\n");
    const std::string socket = sys::socket_path_for_pipe_name(daemon_pipe_name());
    // The stop command can return before the daemon has removed its socket, so the test polls for
    // up to 60 seconds, 6000 times 10 ms. This also keeps the daemon from outliving the scratch
    // directory.
    for (int attempt = 0; attempt < 6000 && std::filesystem::exists(socket); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// With the override unset the real elevation of the test's user decides. Both kinds of user get as
// far as the child, but only root's launch writes a record into the log.
TEST(DaemonLauncher, a_root_launch_records_itself_once_and_any_other_user_goes_on_unelevated) {
    LauncherRun launch;
    launch.set("_MFT_ALLOW_UNELEVATED_DAEMON", std::nullopt);
    const ProgramRun run = launch.run();
    EXPECT_EQ(norvex::testing::printed_lines(run.err).back(), kChildEnded);
    const std::vector<std::string> log = norvex::testing::printed_lines(sys::read_file(launch.log_path()).value());
    size_t records = 0;
    for (const std::string& line : log) records += line.starts_with("ELEVATION_LAUNCHER ") ? 1 : 0;
    if (!norvex::testing::running_as_root()) {
        EXPECT_EQ(records, 0u);
        return;
    }
    // The child appends to the same log, so counting shows that it does not repeat the record, and
    // log.front() below shows that the launcher wrote it first.
    ASSERT_EQ(records, 1u);
    EXPECT_TRUE(norvex::testing::matches_output(
        log.front(), "ELEVATION_LAUNCHER {\"consoleVisible\":false,\"observedAtUnixMs\":*,\"pid\":*,\"root\":\"" + launch.root() + "\"}"))
        << log.front();
}

}  // namespace
}  // namespace norvex::quelmar

#endif
