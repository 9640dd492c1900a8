#include "client/pending_launch.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace norvex::daemon_client {
namespace {

using std::chrono::milliseconds;

const LaunchClock::time_point kLaunch = LaunchClock::time_point(std::chrono::hours(1));

TEST(PendingLaunch, a_launch_is_pending_below_180_whole_seconds_or_in_the_future) {
    const struct {
        milliseconds age;
        bool pending;
    } cases[] = {
        {milliseconds(0), true},       {milliseconds(179'999), true}, {milliseconds(180'000), false},
        {milliseconds(200'000), false}, {milliseconds(-1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_is_pending(kLaunch, kLaunch + c.age), c.pending) << c.age.count();
}

TEST(PendingLaunch, a_reservation_empties_the_record_unless_kept) {
    PendingLaunch record;
    { auto dropped = record.reserve(kLaunch); }
    EXPECT_FALSE(record.pending_at(kLaunch));

    auto kept = record.reserve(kLaunch);
    ASSERT_TRUE(kept);
    kept->keep();
    EXPECT_FALSE(record.reserve(kLaunch + milliseconds(179'999)));
    EXPECT_TRUE(record.pending_at(kLaunch + milliseconds(179'999)));
    // Run out: the query empties it, so even a clock set back finds nothing pending.
    EXPECT_FALSE(record.pending_at(kLaunch + milliseconds(180'000)));
    EXPECT_FALSE(record.pending_at(kLaunch));
    EXPECT_TRUE(record.reserve(kLaunch));
}

// Another environment's call may empty the record (the daemon answered it) and start a launch of its own
// while a start still holds its reservation; that start's failure must not wipe the other launch out.
TEST(PendingLaunch, a_dropped_reservation_leaves_a_later_launch_alone) {
    PendingLaunch record;
    auto failing = record.reserve(kLaunch);
    ASSERT_TRUE(failing);
    record.clear();
    auto started = record.reserve(kLaunch + milliseconds(1'000));
    ASSERT_TRUE(started);
    started->keep();
    failing.reset();
    EXPECT_TRUE(record.pending_at(kLaunch + milliseconds(2'000)));
}

TEST(PendingLaunch, the_clock_offset_is_honoured_only_in_test_configuration) {
    test::ScopedEnv env;
    env.set("_MFT_TEST_LAUNCH_CLOCK_OFFSET_MS", "3600000");
    env.set("_MFT_TEST_PIPE_SUFFIX", std::nullopt);
    EXPECT_LT(launch_clock_now(), LaunchClock::now() + std::chrono::minutes(30));
    env.set("_MFT_TEST_PIPE_SUFFIX", "clock");
    EXPECT_GT(launch_clock_now(), LaunchClock::now() + std::chrono::minutes(30));
}

}  // namespace
}  // namespace norvex::daemon_client
