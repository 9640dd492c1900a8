// Runs the built agenda-courier as the host does, one command per process, over a store file of the
// test's own, and collects both output streams and the exit status. Also the store files the tests write.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "agenda-courier/file_calendar_store.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace norvex::agenda::testing {

using CourierRun = norvex::testing::ProgramRun;

// store_path empty: the variable is unset, as on a system without a calendar store.
inline CourierRun run_courier_process(const norvex::testing::ScratchDir& dir, const std::string& store_path,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> command{"/usr/bin/env"};
    if (store_path.empty()) {
        command.insert(command.end(), {"-u", "_AGENDA_COURIER_TEST_STORE"});
    } else {
        command.push_back("_AGENDA_COURIER_TEST_STORE=" + store_path);
    }
    command.push_back(AGENDA_COURIER_PATH);
    command.insert(command.end(), args.begin(), args.end());
    return norvex::testing::run_collecting_streams(dir, command);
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
