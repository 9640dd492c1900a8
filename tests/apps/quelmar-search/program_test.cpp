// The built program: what reaches its two streams and its exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "program_support.hpp"
#include "quelmar-search/cli.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::quelmar {
namespace {

// The program's lines reach a pipe on its standard output, the way its caller or a shell reads them.
TEST(Program, writes_its_lines_and_status_to_a_pipe_on_standard_output) {
    const auto version = sys::run_capturing_output({QUELMAR_SEARCH_PATH, "-V"});
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->exit_code, 0);
    EXPECT_EQ(version->output, "quelmar-search 0.8.4\n");

    const auto usage = sys::run_capturing_output({QUELMAR_SEARCH_PATH, "status", "--json"});
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->exit_code, 2);
    EXPECT_EQ(usage->output, "");
}

// Each run below goes through /bin/sh, which moves standard error to a file.
#ifndef _WIN32

using norvex::testing::ProgramRun;

// Runs the program as `program` (a path), with this process's environment.
ProgramRun run_program_file(const std::string& program, const std::vector<std::string>& args) {
    norvex::testing::ScratchDir dir;
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    return norvex::testing::run_collecting_streams(dir, command);
}

TEST(Program, without_arguments_prints_the_help_and_an_empty_line_and_asks_no_daemon) {
    testing::ScriptedDaemon daemon(std::vector<std::optional<std::string>>{"DONE 0 0\n"});
    const ProgramRun run = run_program_file(QUELMAR_SEARCH_PATH, {});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, help_text("quelmar-search") + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(daemon.requests().empty());
}

TEST(Program, help_names_the_file_it_was_started_as_and_version_names_the_program) {
    norvex::testing::ScratchDir dir;
    const std::string renamed = dir / "qs-renamed";
    std::filesystem::create_symlink(QUELMAR_SEARCH_PATH, renamed);
    const ProgramRun help = run_program_file(renamed, {"-h"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out, help_text("qs-renamed"));
    EXPECT_NE(help.out.find("Usage: qs-renamed [OPTIONS]"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const ProgramRun version = run_program_file(renamed, {"-V"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "quelmar-search 0.8.4\n");
    EXPECT_EQ(version.err, "");
}

TEST(Program, usage_error_goes_to_standard_error_with_status_2) {
    const ProgramRun run = run_program_file(QUELMAR_SEARCH_PATH, {"status", "--json"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--json"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: quelmar-search status"), std::string::npos) << run.err;
}

TEST(Program, search_without_a_daemon_fails_on_the_volume_scan_with_status_1) {
    testing::OwnPipeName nobody_listens;
    const ProgramRun run = run_program_file(QUELMAR_SEARCH_PATH, {"-d", "C", "report"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.err.starts_with("daemon 未运行，正在直接枚举 C:\\ ...\n错误: ")) << run.err;
}

// Runs `script` in /bin/sh with the program's path as $1 and standard error moved to a file; what the
// script writes on standard output is collected.
ProgramRun run_in_shell(const std::string& script) {
    norvex::testing::ScratchDir dir;
    return norvex::testing::run_collecting_streams(dir, {"/bin/sh", "-c", script, "sh", QUELMAR_SEARCH_PATH});
}

// Enough result lines that the reply does not fit in a pipe's buffer.
std::string long_search_reply() {
    std::string reply;
    for (int i = 0; i < 20'000; ++i) reply += "RESULT C:\\results\\entry-" + std::to_string(i) + ".txt\n";
    return reply + "DONE 20000 1.5\n";
}

TEST(Program, output_that_cannot_be_written_is_an_error_with_status_1) {
    const std::string kWriteFailed = "错误: 写入标准输出失败: ";
    const struct {
        const char* name;
        const char* script;
        std::string reply;
    } cases[] = {
        {"status to a full device", "\"$1\" status >/dev/full", "STATUS 10 7 3 0.5\n"},
        {"search to a full device", "\"$1\" report >/dev/full", "RESULT C:\\report.txt\nDONE 1 0.5\n"},
        {"search with standard output closed", "\"$1\" report >&-", "RESULT C:\\report.txt\nDONE 1 0.5\n"},
        {"status with standard output closed", "\"$1\" status >&-", "STATUS 10 7 3 0.5\n"},
    };
    for (const auto& c : cases) {
        testing::ScriptedDaemon daemon(c.reply);
        const ProgramRun run = run_in_shell(c.script);
        EXPECT_EQ(run.exit_status, 1) << c.name;
        EXPECT_NE(run.err.find(kWriteFailed), std::string::npos) << c.name << ": " << run.err;
    }
    // Without a daemon the help goes out all the same.
    const ProgramRun help = run_in_shell("\"$1\" >/dev/full");
    EXPECT_EQ(help.exit_status, 1);
    EXPECT_TRUE(help.err.starts_with(kWriteFailed)) << help.err;
}

TEST(Program, a_reader_that_goes_away_gets_no_message_and_the_status_stays) {
    // The program's status as the shell saw it: killed by the broken pipe's signal (128 + its number)
    // unless the signal is ignored, and then the search's own 0.
    const struct {
        const char* name;
        const char* trap;
        std::string status;
    } cases[] = {
        {"signal", "", "status " + std::to_string(128 + SIGPIPE) + "\n"},
        {"ignored", "trap '' PIPE; ", "status 0\n"},
    };
    for (const auto& c : cases) {
        testing::ScriptedDaemon daemon(long_search_reply());
        const ProgramRun run =
            run_in_shell(std::string(c.trap) + "exec 3>&1; { \"$1\" report; echo \"status $?\" >&3; } | head -1 >/dev/null");
        EXPECT_EQ(run.out, c.status) << c.name;
        EXPECT_EQ(run.err.find("错误"), std::string::npos) << c.name << ": " << run.err;
    }
}

// A file name that would set a terminal's title and clear its screen.
constexpr const char* kHostileReply = "RESULT C:\\esc\x1b]0;pwned\x07\x1b[2J.txt\nDONE 1 0.5\n";

TEST(Program, control_characters_in_paths_are_shown_on_a_terminal_and_kept_elsewhere) {
    // script(1) gives the program a pseudo-terminal, whose lines come back ended by "\r\n".
    const auto on_terminal = [](const std::string& args) {
        return "Q=\"$1\" script -qec '\"$Q\" " + args + "' /dev/null </dev/null";
    };
    {
        testing::ScriptedDaemon daemon(kHostileReply);
        const ProgramRun run = run_in_shell(on_terminal("report"));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_NE(run.out.find("C:\\esc\\x1b]0;pwned\\x07\\x1b[2J.txt\r\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    }
    {
        testing::ScriptedDaemon daemon(kHostileReply);
        const ProgramRun run = run_in_shell(on_terminal("--json report"));
        EXPECT_NE(run.out.find("\"C:\\\\esc\\u001b]0;pwned\\u0007\\u001b[2J.txt\""), std::string::npos) << run.out;
    }
    {
        testing::ScriptedDaemon daemon(kHostileReply);
        const ProgramRun run = run_in_shell("\"$1\" report");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "C:\\esc\x1b]0;pwned\x07\x1b[2J.txt\n");
    }
}

#endif

}  // namespace
}  // namespace norvex::quelmar
