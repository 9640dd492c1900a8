#include "sys/process_spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/scratch_dir.hpp"
#include "sys/files.hpp"

namespace norvex::sys {
namespace {

using testing::ScratchDir;

// Waits until the file exists and has content (the child is a separate process).
std::string wait_for_file(const std::string& path) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto text = read_file(path);
        if (text && !text->empty() && text->back() == '\n') return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Zombie children of this process, read from /proc.
int zombie_children() {
    int zombies = 0;
    const std::string self = std::to_string(current_process_id());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (state == "Z" && parent == self) ++zombies;
    }
    return zombies;
}

TEST(SpawnDetached, refuses_a_program_or_argument_holding_a_nul_byte) {
    ScratchDir dir;
    const std::string marker = dir / "ran";
    const std::string cut = "touch " + marker + std::string(1, '\0') + ".no";
    const std::string nul_program = std::string("sh") + '\0' + "x";
    EXPECT_EQ(spawn_detached("sh", {"-c", cut}).error(), "Invalid argument (os error 22)");
    EXPECT_EQ(spawn_detached(nul_program, {"-c", "true"}).error(), "Invalid argument (os error 22)");
    EXPECT_EQ(run_capturing_output({"/bin/sh", "-c", cut}).error(), "Invalid argument (os error 22)");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnDetached, starts_the_program_with_null_streams_and_reaps_it) {
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc to see the child's streams";
    ScratchDir dir;
    const std::string out = dir / "out.txt";
    const std::string script = "printf '%s|' \"$@\" > " + out + ".tmp; printf '%s %s %s\\n' "
                               "\"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" >> " +
                               out + ".tmp; mv " + out + ".tmp " + out;
    ASSERT_TRUE(spawn_detached("sh", {"-c", script, "sh", "daemon", "-r", "/a b"}));
    EXPECT_EQ(wait_for_file(out), "daemon|-r|/a b|/dev/null /dev/null /dev/null\n");
    int zombies = 1;
    for (int attempt = 0; attempt < 500 && zombies != 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zombies = zombie_children();
    }
    EXPECT_EQ(zombies, 0);
}

TEST(SpawnDetached, a_program_that_cannot_start_fails_with_the_system_reason) {
    auto missing = spawn_detached("norvex-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
    ScratchDir dir;
    auto not_executable = spawn_detached(dir.write("plain", "data"), {});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error(), os_error_text(EACCES));
}

TEST(RunCapturingOutput, returns_output_and_exit_code) {
    auto echo = run_capturing_output({"/bin/sh", "-c", "printf 'one\\ntwo'; exit 3"});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->output, "one\ntwo");
    EXPECT_EQ(echo->exit_code, 3);
    auto killed = run_capturing_output({"/bin/sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, -1);
    auto missing = run_capturing_output({"/no/such/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

TEST(CurrentExecutablePath, names_the_running_program) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace norvex::sys
