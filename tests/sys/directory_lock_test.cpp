#include "sys/directory_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"

namespace norvex::sys {
namespace {

using testing::ScratchDir;

TEST(DirectoryLock, waits_while_another_process_holds_it) {
    ScratchDir dir;
    const std::string held = dir / "held";
    const std::string releasing = dir / "releasing";
    int status = -1;
    std::thread holder([&] {
        status = testing::run_in_child([&] {
            auto lock = DirectoryLock::acquire(dir.path());
            if (!lock) testing::end_child_now(1);
            testing::write_file(held, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            testing::write_file(releasing, "");
        });
    });
    for (int wait = 0; wait < 2000 && !query_status(held)->has_value(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto lock = DirectoryLock::acquire(dir.path());
    // Taken only once the holder was done with it.
    const bool after_release = query_status(releasing)->has_value();
    holder.join();
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(after_release);
    EXPECT_EQ(status, 0);
}

TEST(DirectoryLock, ends_with_its_holder_and_needs_an_existing_directory) {
    ScratchDir dir;
    EXPECT_EQ(testing::run_in_child([&] {
                  auto lock = DirectoryLock::acquire(dir.path());
                  testing::end_child_now(lock ? 0 : 1);  // ends holding it
              }),
              0);
    EXPECT_TRUE(DirectoryLock::acquire(dir.path()));
    EXPECT_EQ(DirectoryLock::acquire(dir / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace norvex::sys
