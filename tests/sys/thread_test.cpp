#include "sys/thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace norvex::sys {
namespace {

// Touches most of the promised stack, one page at a time, where a smaller default (1 MiB on Windows) would
// overflow.
size_t use_stack() {
    volatile char frame[kThreadStackBytes * 3 / 4];
    for (size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<char>(i);
    return sizeof frame;
}

TEST(DetachedThread, runs_the_body_on_another_thread_with_the_promised_stack) {
    // Shared, as the thread may still be leaving set_value when the test is done.
    auto done = std::make_shared<std::promise<std::pair<std::thread::id, size_t>>>();
    auto result = done->get_future();
    auto started = start_detached_thread([done] { done->set_value({std::this_thread::get_id(), use_stack()}); });
    ASSERT_TRUE(started) << started.error();
    const auto [id, used] = result.get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(used, kThreadStackBytes * 3 / 4);
}

TEST(DetachedThread, an_exception_in_the_body_ends_only_its_thread) {
    // The body's locals are destroyed only when something catches the exception; without a handler the
    // process would end instead.
    struct Unwound {
        std::shared_ptr<std::promise<void>> signal;
        ~Unwound() { signal->set_value(); }
    };
    auto unwound = std::make_shared<std::promise<void>>();
    auto reached = unwound->get_future();
    ASSERT_TRUE(start_detached_thread([unwound] {
        Unwound guard{unwound};
        throw std::runtime_error("lost");
    }));
    reached.get();
}

}  // namespace
}  // namespace norvex::sys
