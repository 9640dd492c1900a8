#include <gtest/gtest.h>

#include "support/child_process.hpp"

int main(int argc, char** argv) {
    if (auto status = norvex::testing::run_requested_child(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
