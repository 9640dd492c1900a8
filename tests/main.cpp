/*
 * Runs a requested child routine and returns its status before GoogleTest starts; otherwise runs
 * the tests.
 */
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "sys/program_arguments.hpp"

int main(int argc, char** argv) {
    if (auto status = norvex::testing::run_requested_child(norvex::sys::program_arguments(argc, argv))) return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
