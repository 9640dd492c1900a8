/*
 * Feeds lists of reply lines, with no connection involved, to the two readers of daemon replies.
 * One folds a whole search reply into a single value, the other picks the first line of the wanted
 * kinds.
 */
#include "client/daemon_exchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvex::daemon_client {
namespace {

using Lines = std::vector<std::string>;

TEST(SearchReply, keeps_results_and_errors_in_order_and_the_last_done) {
    // Garbage and the STATUS line leave no trace. The second DONE replaces 1 and 1.25 with 9 and
    // 7.5, and its 9 stands although only two paths were read.
    const Lines lines = {"RESULT C:\\a", "garbage", "DONE 1 1.25", "STATUS 1 2 3 4.000",
                         "ERR first",   "RESULT C:\\b", "DONE 9 7.5", "ERR second"};
    const SearchReply reply = read_search_reply(lines);
    EXPECT_EQ(reply.paths, (Lines{"C:\\a", "C:\\b"}));
    EXPECT_EQ(reply.total_found, 9u);
    EXPECT_EQ(reply.elapsed_ms, 7.5);
    EXPECT_EQ(reply.errors, (Lines{"first", "second"}));

    const SearchReply empty = read_search_reply(Lines{});
    EXPECT_TRUE(empty.paths.empty());
    EXPECT_EQ(empty.total_found, 0u);
    EXPECT_EQ(empty.elapsed_ms, 0.0);
    EXPECT_TRUE(empty.errors.empty());
}

TEST(FirstReply, skips_lines_that_do_not_decode_and_replies_of_other_kinds) {
    const struct {
        const char* name;
        Lines lines;
        std::optional<Response> expected;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"only others", {"OK", "RESULT /a", "DONE 1 0.5"}, std::nullopt},
        {"after garbage and others", {"nonsense", "STATUS_V2 x", "OK", "ERR busy", "REFRESHED 1 0 1 2"},
         Response{Response::Err{"busy"}}},
        {"first of the kinds wins", {"REFRESHED 2 1 0 0.5", "ERR late"},
         Response{Response::Refreshed{2, 1, 0.5, false}}},
    };
    for (const auto& c : cases) {
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((first_reply_of<Response::Err, Response::Refreshed>(c.lines)), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace norvex::daemon_client
