/*
 * Starts children through run_capturing_output, spawn_detached and spawn_self and checks what each
 * child saw and how its end is reported. The children that run a routine are this same test
 * program: routine() names a ChildRoutine in an added environment variable, and the start's
 * arguments reach that routine as its args. Routines answer through standard output, a file or
 * their exit code, depending on what the start leaves them. Tests that close descriptors or change
 * how a signal is handled do so inside run_in_child, so the test process keeps its own state.
 */
#include "sys/process_spawn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "support/child_process.hpp"
#include "support/os_error_texts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"
#include "sys/process.hpp"
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace norvex::sys {
namespace {

using testing::ScratchDir;

// Prints each argument of the test program's start, then the value of NORVEX_PROBE, each on a line.
const testing::ChildRoutine kPrintArguments("print_arguments", [](const std::vector<std::string>& args) {
    // The brackets make blank arguments visible: "" prints as [] and " " as [ ].
    for (const std::string& arg : args) std::printf("[%s]\n", arg.c_str());
    std::printf("NORVEX_PROBE=%s\n", env_var("NORVEX_PROBE").value_or("(unset)").c_str());
});

// Prints two lines and exits with 3, or crashes when asked to.
const testing::ChildRoutine kExitThree("exit_three", [](const std::vector<std::string>& args) {
    // A trap ends the process abnormally, so there is no exit code of its own to report.
    if (!args.empty() && args[0] == "crash") __builtin_trap();
    // The last line has no newline on purpose: the captured output must come back without one
    // being added or the tail being lost.
    std::printf("one\ntwo");
    // Standard output that is not a terminal is buffered in full, so the text has to be pushed out
    // before the process ends itself.
    std::fflush(stdout);
    testing::end_child_now(3);
});

// Writes the file its first argument names.
const testing::ChildRoutine kWriteMarker("write_marker", [](const std::vector<std::string>& args) {
    // The test looks only at whether this file exists; the content does not matter.
    if (!args.empty()) testing::write_file(args[0], "ran");
});

// Prints its arguments, NORVEX_PROBE, how much standard input held and (POSIX) whether it leads a session
// of its own, then a line on standard error; exits with the code its first argument names.
const testing::ChildRoutine kReportStreams("report_streams", [](const std::vector<std::string>& args) {
    for (const std::string& arg : args) std::printf("[%s]\n", arg.c_str());
    std::printf("NORVEX_PROBE=%s\n", env_var("NORVEX_PROBE").value_or("(unset)").c_str());
    // Counts up to end of file. The null device gives 0 at once, while an inherited terminal or
    // open pipe would show up as bytes or as a child that hangs.
    size_t input = 0;
    while (std::fgetc(stdin) != EOF) ++input;
    std::printf("stdin bytes: %zu\n", input);
#ifndef _WIN32
    // Only a session leader has a session id equal to its process id, so "yes" means the child was
    // given a new session.
    std::printf("own session: %s\n", ::getsid(0) == ::getpid() ? "yes" : "no");
#endif
    // Both streams may lead to one file. Without this flush the buffered lines would land after
    // the unbuffered standard error line, and the test compares the order.
    std::fflush(stdout);
    std::fprintf(stderr, "on stderr\n");
    std::fflush(stderr);
    testing::end_child_now(args.empty() ? 0 : std::stoi(args[0]));
});

// Runs until the file its first argument names exists, then exits with the code its second argument
// names; on POSIX a code of "kill" ends it by SIGKILL instead.
const testing::ChildRoutine kWaitForFile("wait_for_file", [](const std::vector<std::string>& args) {
    // At most 6000 waits of 10 ms, about a minute, so a child whose test stopped before writing
    // the file does not stay behind forever.
    for (int attempt = 0; attempt < 6000 && !std::filesystem::exists(testing::fs_path(args[0])); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#ifndef _WIN32
    // SIGKILL can be neither caught nor ignored, so the exit below is not reached in this case.
    if (args[1] == "kill") std::raise(SIGKILL);
#endif
    testing::end_child_now(std::stoi(args[1]));
});

#ifndef _WIN32
// Writes to the file its first argument names which of SIGTERM and SIGINT it started with blocked.
const testing::ChildRoutine kReportBlockedSignals("report_blocked_signals", [](const std::vector<std::string>& args) {
    // With a null new set the call changes nothing and only reads the current mask; SIG_BLOCK has
    // no effect here.
    sigset_t blocked;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    std::string report = "blocked:";
    if (::sigismember(&blocked, SIGTERM) == 1) report += " SIGTERM";
    if (::sigismember(&blocked, SIGINT) == 1) report += " SIGINT";
    // The closing newline tells wait_for_file that the report is complete. With neither signal
    // blocked the file holds "blocked:" and that newline.
    testing::write_file(args.at(0), report + "\n");
});
#endif

std::string self() { return current_executable_path().value(); }

// Polls the child until it has ended; nothing when it still runs after a minute.
std::optional<uint32_t> exit_code_of(ChildProcess& child) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
        auto ended = child.poll();
        EXPECT_TRUE(ended) << ended.error();
        // The failure is already recorded above; going on would record it again in every remaining
        // round.
        if (!ended) return std::nullopt;
        // The result has two layers: the outer one says whether polling worked, the inner one
        // stays empty while the child runs.
        if (*ended) return *ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// The added variable that makes a start of this program run the named routine. Tests append
// further variables to the returned list.
std::vector<AddedVariable> routine(const char* name) { return {{"NORVEX_TEST_CHILD_ROUTINE", name}}; }

// On Windows the arguments travel through one UTF-16 command line, which the child splits again; names
// beyond the ANSI code page survive only when the child reads that line rather than main's argv.
TEST(RunCapturingOutput, the_program_reads_back_each_argument_and_the_added_variables) {
    const std::vector<std::string> args = {
        "plain", "", " ", "two words", "tab\there", "D:\\my dir\\", "a\"b", "\\\"", "trailing\\\\", "C:\\x\\y",
        "\"quoted\"", "back\\slash \\\"mixed\\\\\"", "Été 2024", "写真", "C:\\Été 写真\\a b.txt",
    };
    test::ScopedEnv env;
    // The parent holds another value under the same name: the first run must see its added value
    // win, the second must see this one inherited.
    env.set("NORVEX_PROBE", "inherited");
    // The program itself comes first and is not part of what the routine prints, so the expected
    // text is built from args alone.
    std::vector<std::string> argv{self()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<AddedVariable> added = routine("print_arguments");
    added.push_back({"NORVEX_PROBE", "added"});
    auto run = run_capturing_output(argv, added);
    ASSERT_TRUE(run) << run.error();
    std::string expected;
    for (const std::string& arg : args) expected += "[" + arg + "]\n";
    EXPECT_EQ(run->output, expected + "NORVEX_PROBE=added\n");
    EXPECT_EQ(run->exit_code, 0);

    // Without arguments the routine prints just the variable's line, which is therefore the whole
    // output.
    auto inherited = run_capturing_output({self()}, routine("print_arguments"));
    ASSERT_TRUE(inherited) << inherited.error();
    EXPECT_EQ(inherited->output, "NORVEX_PROBE=inherited\n");
}

TEST(RunCapturingOutput, returns_output_and_exit_code) {
    auto run = run_capturing_output({self()}, routine("exit_three"));
    // A nonzero exit still counts as a successful run: the call returns a value and the code is
    // found in exit_code.
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output, "one\ntwo");
    EXPECT_EQ(run->exit_code, 3);
    auto crashed = run_capturing_output({self(), "crash"}, routine("exit_three"));
    ASSERT_TRUE(crashed) << crashed.error();
    // The call succeeds for a crashed child too, with -1 standing in for the exit code it never
    // gave.
    EXPECT_EQ(crashed->exit_code, -1);
}

TEST(RunCapturingOutput, writes_standard_error_to_a_given_file_and_otherwise_drops_it) {
    ScratchDir dir;
    auto error = File::create(dir / "err");
    ASSERT_TRUE(error) << error.error();
    auto run = run_capturing_output({self(), "5"}, routine("report_streams"), &*error);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 5);
    // The line must be in the file and not in the captured output as well.
    EXPECT_EQ(run->output.find("on stderr"), std::string::npos) << run->output;
    EXPECT_EQ(read_file(dir / "err").value(), "on stderr\n");

    auto dropped = run_capturing_output({self(), "5"}, routine("report_streams"));
    ASSERT_TRUE(dropped) << dropped.error();
    // Equal to the first run's output, so leaving out the error file neither mixes standard error
    // into the capture nor changes anything else.
    EXPECT_EQ(dropped->output, run->output);
}

TEST(CurrentExecutablePath, names_the_running_program) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
    // The stem leaves out an .exe ending, so one name fits every platform.
    EXPECT_TRUE(std::filesystem::path(*path).stem() == "norvex_tests") << *path;
    auto status = query_status(*path);
    // The query can fail, or succeed and hold no status; both are ruled out before the kind is
    // read.
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->kind, FileKind::regular);
}

TEST(SpawnDetached, a_program_that_cannot_start_fails_with_the_system_reason) {
    auto missing = spawn_detached("norvex-no-such-program", {});
    // The reason comes back from the call itself, not as an exit code of a child that started and
    // then gave up.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), not_found_text());
    ScratchDir dir;
    auto not_executable = spawn_detached(dir.write("plain", "data"), {});
    ASSERT_FALSE(not_executable);
    // Windows tells a file that is no program by its content; POSIX by its permission bits.
    EXPECT_EQ(not_executable.error(), os_error_text(kPlatformName == "win32" ? 193 : EACCES));
}

TEST(SpawnSelf, runs_this_program_with_null_input_the_given_output_and_the_added_variable) {
    ScratchDir dir;
    // The log already has a line, which must still stand first at the end: the child's output is
    // appended, not written over it.
    const std::string log = dir.write("child.log", "earlier\n");
    auto output = File::open_append(log);
    ASSERT_TRUE(output) << output.error();
    // Standard output and standard error get a handle each on the same log, so their lines follow
    // each other in the order written.
    auto error = output->duplicate();
    ASSERT_TRUE(error) << error.error();
    test::ScopedEnv env;
    env.set("NORVEX_PROBE", "inherited");
    std::vector<AddedVariable> added = routine("report_streams");
    added.push_back({"NORVEX_PROBE", "added"});
    auto child = spawn_self({"7", "two words", "D:\\my dir\\"}, *output, *error, added);
    ASSERT_TRUE(child) << child.error();
    EXPECT_NE(child->id(), 0u);
    // The routine takes its exit code from the first argument, so 7 is both the code here and the
    // [7] in the log.
    EXPECT_EQ(exit_code_of(*child), 7u);
    // The routine prints no session line on Windows, so nothing is expected there.
    const std::string session = kPlatformName == "win32" ? "" : "own session: yes\n";
    EXPECT_EQ(read_file(log).value(), "earlier\n[7]\n[two words]\n[D:\\my dir\\]\nNORVEX_PROBE=added\nstdin bytes: 0\n" +
                                          session + "on stderr\n");
}

TEST(SpawnSelf, poll_reports_nothing_while_the_child_runs_then_how_it_ended) {
    ScratchDir dir;
    auto output = File::open_append(dir / "child.log");
    ASSERT_TRUE(output) << output.error();
    std::vector<std::pair<std::string, uint32_t>> endings = {{"0", 0}, {"3", 3}};
#ifndef _WIN32
    // An end by signal is reported as 128 plus the signal's number, as shells do: SIGKILL is 9,
    // which gives 137.
    endings.push_back({"kill", 128 + SIGKILL});
#endif
    for (const auto& [ending, code] : endings) {
        // Each round needs a file of its own: one left from an earlier round would let the child
        // end before the first poll.
        const std::string release = dir / ("release-" + ending);
        auto child = spawn_self({release, ending}, *output, *output, routine("wait_for_file"));
        ASSERT_TRUE(child) << child.error();
        // The release file does not exist yet, so the child must still be waiting and this poll
        // does not race with its end.
        auto running = child->poll();
        ASSERT_TRUE(running) << running.error();
        EXPECT_EQ(*running, std::nullopt) << ending;
        testing::write_file(release, "");
        EXPECT_EQ(exit_code_of(*child), code) << ending;
        // Asked again after the end, poll must repeat the code. POSIX hands out a child's status
        // only once, so it has to be remembered.
        EXPECT_EQ(child->poll().value(), code) << ending;
    }
}

TEST(SpawnDetached, refuses_a_program_or_argument_holding_a_nul_byte) {
    ScratchDir dir;
    const std::string marker = dir / "ran";
    // Cut at the NUL, the argument would name the marker, which the routine then writes.
    const std::string cut = marker + std::string(1, '\0') + ".no";
    // Cut at the NUL, this is the valid path of the test program, which would then start and write
    // the marker.
    const std::string nul_program = self() + std::string(1, '\0') + "x";
    EXPECT_EQ(spawn_detached(self(), {cut}, routine("write_marker")).error(), testing::nul_byte_text());
    EXPECT_EQ(spawn_detached(nul_program, {marker}, routine("write_marker")).error(), testing::nul_byte_text());
    EXPECT_EQ(run_capturing_output({self(), cut}, routine("write_marker")).error(), testing::nul_byte_text());
    auto output = File::open_append(dir / "child.log");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(spawn_self({cut}, *output, *output, routine("write_marker")).error(), testing::nul_byte_text());
    // Gives a child that was started in spite of the error time to write the marker; checked at
    // once, its absence would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

#ifndef _WIN32

// Waits until the file exists and has content (the child is a separate process).
std::string wait_for_file(const std::string& path) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto text = read_file(path);
        // Text without a final newline may be half written, so it is read again in the next round.
        if (text && !text->empty() && text->back() == '\n') return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After about ten seconds the empty text makes the caller's comparison fail instead of hanging
    // the test.
    return {};
}

// Zombie children of this process, read from /proc.
int zombie_children() {
    int zombies = 0;
    const std::string self = std::to_string(current_process_id());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Skips entries that are not processes and processes that ended since the directory was
        // listed.
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. From "42 (a) b) Z 7" this leaves "Z 7": state Z,
        // parent 7.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (state == "Z" && parent == self) ++zombies;
    }
    return zombies;
}

TEST(SpawnSelf, an_output_on_a_standard_descriptor_still_receives_the_childs_output) {
    // A parent started with its standard streams closed opens the log on descriptors 0 and 1.
    ScratchDir dir;
    const std::string log = dir / "child.log";
    const int status = testing::run_in_child([&] {
        // A new descriptor takes the lowest free number, so the log opens on 0 and its duplicate
        // on 1. Putting the null device on 0 for the child's input would then overwrite the log's
        // handle unless it is moved away first.
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        auto output = File::open_append(log);
        // With the standard streams closed no message can be printed, so codes 90 to 93 tell which
        // step failed; 5 is the routine's own code.
        if (!output || output->native_handle() != 0) testing::end_child_now(90);
        auto error = output->duplicate();
        if (!error || error->native_handle() != 1) testing::end_child_now(91);
        auto child = spawn_self({"5"}, *output, *error, routine("report_streams"));
        if (!child) testing::end_child_now(92);
        testing::end_child_now(static_cast<int>(exit_code_of(*child).value_or(93)));
    });
    EXPECT_EQ(status, 5);
    auto read = read_file(log);
    ASSERT_TRUE(read) << read.error();
    const std::string& written = *read;
    EXPECT_NE(written.find("[5]\n"), std::string::npos) << written;
    EXPECT_NE(written.find("stdin bytes: 0\n"), std::string::npos) << written;
    EXPECT_NE(written.find("on stderr\n"), std::string::npos) << written;
}

TEST(SpawnDetached, starts_the_program_with_null_streams_and_reaps_it) {
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc to see the child's streams";
    ScratchDir dir;
    const std::string out = dir / "out.txt";
    // The text goes to a .tmp file that is renamed at the end, so the awaited name appears only
    // with full content. $$ is the shell's own id: readlink looking at itself would see the pipe
    // of its command substitution.
    const std::string script = "printf '%s|' \"$@\" > " + out + ".tmp; printf '%s %s %s\\n' "
                               "\"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" >> " +
                               out + ".tmp; mv " + out + ".tmp " + out;
    // The argument after the script becomes $0, so "$@" begins with "daemon".
    ASSERT_TRUE(spawn_detached("sh", {"-c", script, "sh", "daemon", "-r", "/a b"}));
    EXPECT_EQ(wait_for_file(out), "daemon|-r|/a b|/dev/null /dev/null /dev/null\n");
    // Starts at 1 so that the loop looks at least once. The shell may still be ending after its
    // rename, and reaping may take a moment more, hence up to 500 looks.
    int zombies = 1;
    for (int attempt = 0; attempt < 500 && zombies != 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zombies = zombie_children();
    }
    EXPECT_EQ(zombies, 0);
}

TEST(StartedProgram, begins_with_no_signal_blocked_whatever_its_starter_blocks) {
    // As a termination signal watch leaves every thread but its own.
    sigset_t termination;
    ::sigemptyset(&termination);
    ::sigaddset(&termination, SIGTERM);
    ::sigaddset(&termination, SIGINT);
    sigset_t before;
    // A child inherits the signal mask of the thread that starts it, across exec too, so without a
    // reset it would not react to SIGTERM or SIGINT.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termination, &before), 0);
    ScratchDir dir;
    auto output = File::open_append(dir / "child.log");
    ASSERT_TRUE(output) << output.error();
    const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> starts = {
        {"run_capturing_output", [](const std::string& report) {
             return run_capturing_output({self(), report}, routine("report_blocked_signals")).ok();
         }},
        {"spawn_detached", [](const std::string& report) {
             return spawn_detached(self(), {report}, routine("report_blocked_signals")).ok();
         }},
        {"spawn_self", [&](const std::string& report) {
             auto child = spawn_self({report}, *output, *output, routine("report_blocked_signals"));
             // This start returns a child to wait for. The detached one has none, so the loop
             // below relies on its report file.
             return child && exit_code_of(*child) == 0u;
         }},
    };
    for (const auto& [name, start] : starts) {
        const std::string report = dir / (name + ".txt");
        EXPECT_TRUE(start(report)) << name;
        EXPECT_EQ(wait_for_file(report), "blocked:\n") << name;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(IgnoreBrokenPipes, a_broken_pipe_no_longer_ends_the_process) {
    EXPECT_EQ(testing::run_in_child([] { ::raise(SIGPIPE); }), -1);  // killed by the signal
    // Once ignored, the signal lets raise return; the lambda then runs to its end and the child
    // exits with 0.
    EXPECT_EQ(testing::run_in_child([] {
                  ignore_broken_pipes();
                  ::raise(SIGPIPE);
              }),
              0);
}

TEST(RunCapturingOutput, a_missing_program_fails_with_the_system_reason) {
    auto missing = run_capturing_output({"/no/such/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

TEST(CurrentExecutablePath, is_what_the_system_reports) {
    // Compares the files themselves rather than the spelling of their paths, as /proc/self/exe is
    // a link.
    EXPECT_TRUE(std::filesystem::equivalent(*current_executable_path(), "/proc/self/exe"));
}

#endif

}  // namespace
}  // namespace norvex::sys
