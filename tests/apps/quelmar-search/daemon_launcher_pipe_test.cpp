// The built program's launcher on Windows: `quelmar-search.exe daemon`, allowed to run unelevated, starts
// the daemon as a detached child over a scratch test volume, waits until it answers on its named pipe (a
// pipe name of the test's own), and the command line then searches and stops it. The POSIX launcher has
// its own suite beside this one.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/transport.hpp"
#include "program_support.hpp"
#include "support/output_pattern.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/watched_process.hpp"
#include "sys/files.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::quelmar {
namespace {

using namespace std::chrono_literals;
using norvex::testing::ProgramRun;
using norvex::testing::ScratchDir;
using norvex::testing::WatchedProcess;

// Generous: only a daemon that hangs ever takes this long.
constexpr auto kLimit = 60s;

bool daemon_answers() {
    return transport::pipe_roundtrip("STATUS\n", transport::kInteractive).has_value();
}

// The daemon's process id, from the instance id ("d-<process id>-...") of its status document.
std::optional<uint32_t> daemon_process_id() {
    auto lines = transport::pipe_roundtrip("STATUS_V2 1\n", transport::kInteractive);
    if (!lines || lines->empty()) return std::nullopt;
    std::smatch id;
    if (!std::regex_search(lines->front(), id, std::regex("\"daemonInstanceId\":\"d-([0-9]+)-"))) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(id[1].str()));
}

std::string read_log(const ScratchDir& dir) {
    auto text = sys::read_file(dir / "app/norvex/logs/daemon.log");
    return text ? *text : std::string();
}

sys::CapturedRun run_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUELMAR_SEARCH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = sys::run_capturing_output(argv);
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
    return run ? *run : sys::CapturedRun{};
}

// Stops a daemon still answering at the test's pipe when the test ends early; the watched process, when
// the test got that far, is ended by its own destructor after this.
struct StopWhateverAnswers {
    ~StopWhateverAnswers() {
        if (!daemon_answers()) return;
        (void)transport::pipe_roundtrip("STOP\n", transport::kInteractive);
        if (daemon) (void)daemon->ended_within(kLimit);
    }
    std::optional<WatchedProcess> daemon;
};

TEST(DaemonLauncherPipe, starts_the_daemon_on_its_named_pipe_which_then_searches_and_stops) {
    testing::OwnPipeName pipe;
    ScratchDir dir;
    dir.write("vol/docs/quarterly-report.txt", "q");
    dir.write("vol/readme.txt", "r");
    ASSERT_TRUE(sys::create_directories(dir / "journal"));
    const std::string volume = norvex::testing::on_drive_c(dir / "vol");
    test::ScopedEnv env;
    env.set("LOCALAPPDATA", dir / "app");
    env.set("_MFT_TEST_CACHE_ROOT", dir / "cache");
    env.set("_MFT_TEST_JOURNAL_DIR", dir / "journal");
    env.set("_MFT_TEST_DAEMON_ROOTS", volume);
    env.set("_MFT_ALLOW_UNELEVATED_DAEMON", "1");
    env.set("_MFT_TEST_ELEVATION", std::nullopt);
    env.set("_MFT_DAEMON", std::nullopt);
    StopWhateverAnswers cleanup;

    const sys::CapturedRun launched = run_program({"daemon", "-r", volume});
    ASSERT_EQ(launched.exit_code, 0);
    EXPECT_EQ(launched.output, "");  // the launcher writes to standard error alone
    const std::optional<uint32_t> id = daemon_process_id();
    ASSERT_TRUE(id.has_value());
    auto watched = WatchedProcess::open(*id);
    ASSERT_TRUE(watched.ok()) << watched.error();
    cleanup.daemon.emplace(std::move(*watched));
    const std::string log = read_log(dir);
    EXPECT_NE(log.find("监听管道: " + daemon_pipe_name() + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ELEVATION_LAUNCHER "), std::string::npos) << log;

    EXPECT_EQ(run_program({"daemon", "-r", volume}).exit_code, 0);  // finds it running
    const sys::CapturedRun found = run_program({"-d", "C", "quarterly"});
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_EQ(found.output, volume + "\\docs\\quarterly-report.txt\n");

    const sys::CapturedRun stopped = run_program({"stop"});
    EXPECT_EQ(stopped.output, "守护进程已停止。\n");
    EXPECT_TRUE(cleanup.daemon->ended_within(kLimit));
    EXPECT_FALSE(daemon_answers());
    const std::string stopped_log = read_log(dir);
    EXPECT_TRUE(stopped_log.ends_with("daemon 已停止。\n")) << stopped_log;
    EXPECT_EQ(stopped_log.find('\r'), std::string::npos) << stopped_log;  // its lines end as the launcher's record does
}

// Names beyond ASCII and with blanks, in the arguments, the tree, the root, the cache and the log: the program
// takes its arguments from the UTF-16 command line, so they arrive whole and come back byte for byte. The
// names searched for appear nowhere in the paths above the tree.
TEST(DaemonLauncherPipe, names_beyond_ascii_travel_whole_through_arguments_tree_and_paths) {
    testing::OwnPipeName pipe;
    ScratchDir scratch;
    const std::string dir = norvex::testing::on_drive_c(scratch / "Über 根");
    ScratchDir streams;
    norvex::testing::write_file(dir + "\\vol\\Été 写真.txt", "e");
    norvex::testing::write_file(dir + "\\vol\\a b.txt", "a");
    ASSERT_TRUE(sys::create_directories(dir + "\\journal"));
    const std::string volume = dir + "\\vol";
    const std::string drive(1, volume.front());
    test::ScopedEnv env;
    const std::string app = dir + "\\app";
    env.set("LOCALAPPDATA", app);
    env.set("_MFT_TEST_CACHE_ROOT", dir + "\\cache");
    env.set("_MFT_TEST_JOURNAL_DIR", dir + "\\journal");
    env.set("_MFT_TEST_DAEMON_ROOTS", volume);
    env.set("_MFT_ALLOW_UNELEVATED_DAEMON", "1");
    env.set("_MFT_TEST_ELEVATION", std::nullopt);
    env.set("_MFT_DAEMON", std::nullopt);
    StopWhateverAnswers cleanup;
    const auto run = [&streams](std::vector<std::string> args) {
        args.insert(args.begin(), QUELMAR_SEARCH_PATH);
        return norvex::testing::run_collecting_streams(streams, args);
    };

    const ProgramRun launched = run({"daemon", "-r", volume});
    ASSERT_EQ(launched.exit_status, 0) << launched.err;
    EXPECT_EQ(launched.out, "");
    EXPECT_TRUE(norvex::testing::matches_output(
        launched.err, "daemon 后台进程已创建 (PID: *)，正在等待就绪...\n日志: " + app +
                          "\\norvex\\logs\\daemon.log\ndaemon 已就绪。使用 'quelmar-search status' 查看状态。\n"))
        << launched.err;
    const std::optional<uint32_t> id = daemon_process_id();
    ASSERT_TRUE(id.has_value());
    auto watched = WatchedProcess::open(*id);
    ASSERT_TRUE(watched.ok()) << watched.error();
    cleanup.daemon.emplace(std::move(*watched));

    for (const auto& [term, name] : {std::pair{"写真", "Été 写真.txt"}, {"b.txt", "a b.txt"}}) {
        const ProgramRun found = run({"-d", drive, term});
        EXPECT_EQ(found.exit_status, 0);
        EXPECT_EQ(found.out, volume + "\\" + name + "\n");
        EXPECT_TRUE(norvex::testing::matches_output(found.err, "找到 1 个结果，耗时 *.## ms  [daemon]\n")) << found.err;
    }

    const ProgramRun json = run({"-d", drive, "--json", "Été"});
    EXPECT_EQ(json.exit_status, 0);
    std::string escaped_volume = volume;
    for (size_t at = 0; (at = escaped_volume.find('\\', at)) != std::string::npos; at += 2) escaped_volume.insert(at, 1, '\\');
    EXPECT_TRUE(norvex::testing::matches_output(
        json.out, "{\n  \"elapsed_ms\": *.*,\n  \"results\": [\n    \"" + escaped_volume +
                      "\\\\Été 写真.txt\"\n  ],\n  \"root\": \"" + drive + ":\\\\\",\n  \"shown\": 1,\n  \"source\": \"daemon\",\n"
                      "  \"term\": \"Été\",\n  \"total_found\": 1\n}\n"))
        << json.out;
    EXPECT_EQ(json.err, "");

    const ProgramRun status = run({"status"});
    EXPECT_EQ(status.exit_status, 0);
    EXPECT_TRUE(norvex::testing::matches_output(status.out, "守护进程状态: 运行中\n"
                                                            "  总条目数:               3\n"
                                                            "  文件数:                 2\n"
                                                            "  目录数:                 1\n"
                                                            "  枚举耗时:          *.### 秒\n"))
        << status.out;
    EXPECT_EQ(status.err, "");

    const ProgramRun stopped = run({"stop"});
    EXPECT_EQ(stopped.exit_status, 0);
    EXPECT_EQ(stopped.out, "守护进程已停止。\n");
    EXPECT_EQ(stopped.err, "");
    EXPECT_TRUE(cleanup.daemon->ended_within(kLimit));
}

}  // namespace
}  // namespace norvex::quelmar

#endif
