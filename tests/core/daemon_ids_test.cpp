/*
 * Pins the layout of revision and daemon ids and the unit of the clock text. Ids are matched
 * against a pattern and compared with each other, first in one thread and then across eight, so
 * the counter is tested both for order and for uniqueness.
 */
#include "daemon_ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/process_id.hpp"

namespace norvex {
namespace {

TEST(DaemonIds, HaveThePrefixProcessIdTimeAndCounter) {
    const std::string pid = std::to_string(sys::current_process_id());
    const std::regex form("(r-|d-)" + pid + "-([0-9]+)-([0-9]+)");
    std::smatch first, second;
    const std::string a = new_revision_id();
    const std::string b = new_daemon_id("d-");
    ASSERT_TRUE(std::regex_match(a, first, form)) << a;
    ASSERT_TRUE(std::regex_match(b, second, form)) << b;
    EXPECT_EQ(first[1], "r-");
    EXPECT_EQ(second[1], "d-");
    // Both prefixes draw from one counter.
    EXPECT_EQ(std::stoull(second[3]), std::stoull(first[3]) + 1);
    // 1.6e18 nanoseconds after the Unix epoch lies in 2020, so a time in microseconds or
    // milliseconds would fall below this bound.
    EXPECT_GT(std::stoull(first[2]), 1'600'000'000'000'000'000ULL);
}

TEST(DaemonIds, NeverRepeatAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it; each thread appends to its own
        // made[t], so no lock is needed.
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_revision_id());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> ids;
    std::set<std::string> counters;
    for (const auto& list : made) {
        for (const std::string& id : list) {
            ids.insert(id);
            // The counter must be unique by itself: a repeated counter with a different time would
            // shrink this set but not ids.
            counters.insert(id.substr(id.rfind('-') + 1));
        }
    }
    EXPECT_EQ(ids.size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(counters.size(), size_t{kThreads * kPerThread});
}

TEST(DaemonIds, NowUnixMsTextIsDecimalMilliseconds) {
    const std::string now = now_unix_ms_text();
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
    EXPECT_GT(std::stoull(now), 1'600'000'000'000ULL);
    EXPECT_LT(std::stoull(now), 100'000'000'000'000ULL);
}

}  // namespace
}  // namespace norvex
