/*
 * Checks the ids made for daemons and revisions by taking them apart again, and the millisecond
 * clock text by its range. Ids have the shape prefix, process id, nanoseconds and counter, and
 * their uniqueness is tested under concurrent calls.
 */
#include "protocol/daemon_ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/process.hpp"

namespace norvex {
namespace {

// The fields stay text, so the tests choose when to convert, after split_id has shown that they
// hold only digits.
struct IdParts {
    std::string prefix, pid, nanos, counter;
};

// Splits "<prefix><pid>-<nanos>-<counter>" for a two-character prefix; fields must be decimal digits.
std::optional<IdParts> split_id(const std::string& id) {
    // Needed before the calls below, since substr(2) throws on a shorter string.
    if (id.size() < 2) return std::nullopt;
    IdParts parts;
    parts.prefix = id.substr(0, 2);
    std::stringstream rest(id.substr(2));
    std::vector<std::string*> fields = {&parts.pid, &parts.nanos, &parts.counter};
    for (std::string* field : fields) {
        if (!std::getline(rest, *field, '-') || field->empty()) return std::nullopt;
        if (field->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    }
    // Text left after the third field refuses the id: "r-1-2-3-4" stops here with "4" unread.
    if (rest.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return parts;
}

TEST(DaemonIds, have_the_prefix_process_id_time_and_counter) {
    // Two separate statements fix the order of the calls, which the counter check below relies on.
    std::optional<IdParts> revision = split_id(new_revision_id());
    std::optional<IdParts> instance = split_id(new_daemon_id("d-"));
    ASSERT_TRUE(revision && instance);
    EXPECT_EQ(revision->prefix, "r-");
    EXPECT_EQ(instance->prefix, "d-");
    EXPECT_EQ(revision->pid, std::to_string(sys::current_process_id()));
    // Current time in microseconds would be near 1.6e15 and fall short, so the bound also checks
    // the unit.
    EXPECT_GT(std::stoull(revision->nanos), 1'600'000'000'000'000'000ULL);
    // Both prefixes draw from one counter.
    EXPECT_EQ(std::stoull(instance->counter), std::stoull(revision->counter) + 1);
}

TEST(DaemonIds, never_repeat_across_threads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    // Sized before the threads start: each thread appends only to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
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
            // Counters are compared on their own because differing nanoseconds could hide a
            // repeated one.
            counters.insert(id.substr(id.rfind('-') + 1));
        }
    }
    EXPECT_EQ(ids.size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(counters.size(), size_t{kThreads * kPerThread});
}

TEST(DaemonIds, now_unix_ms_text_is_decimal_milliseconds) {
    const std::string now = now_unix_ms_text();
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
    // The bounds pin the unit: seconds would be near 1.6e9, too small, and microseconds near
    // 1.6e15, too large.
    EXPECT_GT(std::stoull(now), 1'600'000'000'000ULL);
    EXPECT_LT(std::stoull(now), 100'000'000'000'000ULL);
}

}  // namespace
}  // namespace norvex
