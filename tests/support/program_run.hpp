// Runs a built program to its end and collects what it wrote to each of its two output streams and its
// exit status. Standard error goes through a file in the caller's scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "sys/files.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::testing {

struct ProgramRun {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// command[0] is a path; the program gets this process's environment.
inline ProgramRun run_collecting_streams(const ScratchDir& dir, const std::vector<std::string>& command) {
    const std::string err_path = dir / "program.stderr";
    auto err_file = sys::File::create(err_path);
    EXPECT_TRUE(err_file.ok()) << (err_file.ok() ? "" : err_file.error());
    if (!err_file) return {};
    auto run = sys::run_capturing_output(command, {}, &*err_file);
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
    if (!run) return {};
    auto err = sys::read_file(err_path);
    return ProgramRun{run->exit_code, run->output, err ? *err : std::string()};
}

}  // namespace norvex::testing
