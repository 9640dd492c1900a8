#include "sys/signal_watch.hpp"

#ifndef _WIN32  // the POSIX side: SIGTERM and its handler
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace norvex::sys {
namespace {

// Counts the watch's answers and the thread that gave the last.
class Answers {
public:
    void answer() {
        std::lock_guard lock(mutex_);
        ++count_;
        thread_ = std::this_thread::get_id();
        answered_.notify_all();
    }
    // Whether `count` answers have come within ten seconds.
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return answered_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    int count_ = 0;
    std::thread::id thread_;
};

bool blocked_here(int signal_number) {
    sigset_t current;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return ::sigismember(&current, signal_number) == 1;
}

// Sent to the process, as a user's kill or a terminal's Ctrl+C is, not to one thread of it.
void send_to_process(int signal_number) { ASSERT_EQ(::kill(::getpid(), signal_number), 0); }

TEST(TerminationSignalWatch, answers_every_sigterm_on_its_own_thread_and_restores_the_default) {
    Answers answers;
    auto watch = TerminationSignalWatch::start([&] { answers.answer(); });
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_FALSE(TerminationSignalWatch::start([] {})) << "a second watch must not take over the signal";

    // One at a time: two of one kind sent before the first is taken arrive as one.
    send_to_process(SIGTERM);
    ASSERT_TRUE(answers.wait_for(1));
    send_to_process(SIGTERM);
    ASSERT_TRUE(answers.wait_for(2)) << answers.count();
    EXPECT_NE(answers.thread(), std::this_thread::get_id());

    watch->reset();
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    EXPECT_FALSE(blocked_here(SIGTERM)) << "the starting thread takes the signal again once the watch is gone";
    EXPECT_TRUE(TerminationSignalWatch::start([] {})) << "the next watch may start once the first is gone";
}

#ifdef __linux__
// Waits in the kernel while `word` holds `value`, without entering the C library: as a thread pool's idle
// worker does, it runs no code that could act on a signal delivered to it meanwhile.
void sleep_in_the_kernel(const std::atomic<uint32_t>& word, uint32_t value) {
    while (word.load() == value) ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_from_the_kernel(std::atomic<uint32_t>& word, uint32_t value) {
    word.store(value);
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Whether thread `tid` of this process sits in the futex call on `word`, by the system call it waits in.
bool waits_on(long tid, const std::atomic<uint32_t>& word) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first_argument;
    file >> number >> first_argument;
    return number == SYS_futex && std::stoull(first_argument, nullptr, 16) == reinterpret_cast<uintptr_t>(&word);
}

TEST(TerminationSignalWatch, answers_signals_sent_to_the_process_while_the_starting_thread_sleeps_in_the_kernel) {
    // The kernel hands a signal sent to the process to the main thread first, when that does not block it.
    // The test's main thread starts the watch and then sleeps as an idle pool worker would.
    Answers answers;
    auto watch = TerminationSignalWatch::start([&] { answers.answer(); }, WatchedSignals::termination_and_interrupt);
    ASSERT_TRUE(watch) << watch.error();
    const long sleeper = ::syscall(SYS_gettid);
    if (!std::ifstream("/proc/self/task/" + std::to_string(sleeper) + "/syscall")) {
        GTEST_SKIP() << "needs /proc to see where a thread waits";
    }
    std::atomic<uint32_t> asleep{0};
    int answered_while_asleep = 0;
    std::thread sender([&] {
        while (!waits_on(sleeper, asleep)) std::this_thread::yield();
        send_to_process(SIGTERM);
        if (answers.wait_for(1)) {
            send_to_process(SIGINT);
            answers.wait_for(2);
        }
        answered_while_asleep = answers.count();
        wake_from_the_kernel(asleep, 1);
    });
    sleep_in_the_kernel(asleep, 0);
    sender.join();
    EXPECT_EQ(answered_while_asleep, 2) << "signals answered while the main thread slept";
}
#endif

}  // namespace
}  // namespace norvex::sys
#endif
