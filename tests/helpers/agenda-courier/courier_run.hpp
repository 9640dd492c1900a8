// Runs the built agenda-courier as the host does, one command per process, over a store file of the
// test's own, and collects both output streams and the exit status. Also the store files the tests write.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "agenda-courier/file_calendar_store.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::agenda::testing {

struct CourierRun {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// store_path empty: the variable is unset, as on a system without a calendar store.
inline CourierRun run_courier_process(const norvex::testing::ScratchDir& dir, const std::string& store_path,
                                      const std::vector<std::string>& args) {
    const std::string err_path = dir / "courier.stderr";
    std::vector<std::string> argv{"/usr/bin/env"};
    if (store_path.empty()) {
        argv.insert(argv.end(), {"-u", "_AGENDA_COURIER_TEST_STORE"});
    } else {
        argv.push_back("_AGENDA_COURIER_TEST_STORE=" + store_path);
    }
    // The shell only moves standard error to a file and becomes the courier.
    argv.insert(argv.end(), {"/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err_path, AGENDA_COURIER_PATH});
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = sys::run_capturing_output(argv);
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
    if (!run) return {};
    auto err = sys::read_file(err_path);
    return CourierRun{run->exit_code, run->output, err ? *err : std::string()};
}

// The error object the courier writes for a failure described by text.
inline std::string error_json(std::string_view text) {
    return R"({"permissionState":"unknown","errorMessage":")" + std::string(text) + R"("})";
}

inline std::string write_store(const norvex::testing::ScratchDir& dir, const std::string& json_text) {
    return dir.write("store.json", json_text);
}

inline StoreState read_store(const std::string& path) {
    auto state = read_store_file(path);
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error());
    return state ? std::move(state).value() : StoreState{};
}

}  // namespace norvex::agenda::testing
