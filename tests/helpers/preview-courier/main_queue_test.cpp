/*
 * Checks that tasks posted by one thread run in order on the thread that calls run.
 */
#include "preview-courier/main_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace norvex::preview {
namespace {

TEST(MainQueue, runs_tasks_from_another_thread_in_order_until_stopped) {
    MainQueue queue;
    const std::thread::id main_thread = std::this_thread::get_id();
    std::vector<int> ran;
    bool all_on_main = true;
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) {
            // The tasks touch ran without a lock, which works because one thread alone runs them.
            queue.post([&, i] {
                ran.push_back(i);
                all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
            });
        }
        queue.post([&] { queue.stop(); });
        // This task comes after the stop, so it must never run.
        queue.post([&] { ran.push_back(-1); });
    });
    queue.run();
    poster.join();
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_TRUE(all_on_main);
}

}  // namespace
}  // namespace norvex::preview
