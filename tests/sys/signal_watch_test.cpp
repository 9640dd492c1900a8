#include "sys/signal_watch.hpp"

#ifndef _WIN32  // the POSIX side: SIGTERM and its handler
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvex::sys {
namespace {

TEST(TerminationSignalWatch, answers_every_sigterm_on_its_own_thread_and_restores_the_default) {
    std::mutex mutex;
    std::condition_variable answered;
    int count = 0;
    std::thread::id answering_thread;
    auto watch = TerminationSignalWatch::start([&] {
        std::lock_guard lock(mutex);
        ++count;
        answering_thread = std::this_thread::get_id();
        answered.notify_all();
    });
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_FALSE(TerminationSignalWatch::start([] {})) << "a second watch must not take over the signal";

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return count == 2; })) << count;
        EXPECT_NE(answering_thread, std::this_thread::get_id());
    }

    watch->reset();
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    EXPECT_TRUE(TerminationSignalWatch::start([] {})) << "the next watch may start once the first is gone";
}

}  // namespace
}  // namespace norvex::sys
#endif
