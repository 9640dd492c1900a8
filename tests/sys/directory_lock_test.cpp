#include "sys/directory_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.hpp"
#include "support/os_error_texts.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"

namespace norvex::sys {
namespace {

using testing::ScratchDir;

// Takes the lock on args[0] and ends holding it; with args[1] and args[2], first writes the file args[1],
// holds the lock a while, then writes args[2]. Ends with 1 when the lock could not be taken.
const testing::ChildRoutine kHoldLock("hold_directory_lock", [](const std::vector<std::string>& args) {
    auto lock = DirectoryLock::acquire(args.at(0));
    if (!lock) testing::end_child_now(1);
    if (args.size() < 3) testing::end_child_now(0);
    testing::write_file(args[1], "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testing::write_file(args[2], "");
});

TEST(DirectoryLock, waits_while_another_process_holds_it) {
    ScratchDir dir;
    const std::string held = dir / "held";
    const std::string releasing = dir / "releasing";
    int status = -1;
    std::thread holder([&] { status = kHoldLock.run({dir.path(), held, releasing}); });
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
    EXPECT_EQ(kHoldLock.run({dir.path()}), 0);
    EXPECT_TRUE(DirectoryLock::acquire(dir.path()));
    // Nothing of the lock stays behind in the directory.
    EXPECT_TRUE(list_directory(dir.path())->empty());
    EXPECT_EQ(DirectoryLock::acquire(dir / "missing").error(), testing::missing_directory_text());
}

}  // namespace
}  // namespace norvex::sys
