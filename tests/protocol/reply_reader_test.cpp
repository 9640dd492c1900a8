/*
 * Checks that ReplyLineReader cuts a stream of reply bytes into lines and stops at the final one.
 * A reader appends finished lines to the caller's vector and returns more, done or broken, and the
 * tests compare both. Every reader serves one reply, since its state carries over from call to
 * call.
 */
#include "protocol/reply_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex::protocol {
namespace {

using Lines = std::vector<std::string>;

// OK counts only as the whole line, while the other forms are prefixes that end in a blank: "ERR "
// passes with nothing after it, but "ERR" and "DONE\t1" do not.
TEST(ReplyLineReader, final_lines_are_ok_and_the_prefixes_with_their_blank) {
    for (const char* line : {"OK", "DONE 3 1.25", "STATUS 1 2 3 0.500", "STATUS_V2 1 {}", "ERR_V2 1 {}", "ERR x", "ERR "}) {
        EXPECT_TRUE(is_final_reply_line(line)) << line;
    }
    for (const char* line : {"", "OKAY", "OK ", "ok", "ERR", "DONE", "STATUS", "STATUS_V2", "ERR_V2", "RESULT C:\\a",
                             "REFRESHED 1 0 0 0.500", " OK", "DONE\t1"}) {
        EXPECT_FALSE(is_final_reply_line(line)) << line;
    }
}

// The same reply fed in every split into two pieces gives the same lines: a read may end anywhere.
TEST(ReplyLineReader, lines_do_not_depend_on_where_reads_end) {
    const std::string reply = "RESULT /a b\r\nRESULT /\xc3\xa9\nDONE 2 1.50\nRESULT /late\n";
    const Lines expected = {"RESULT /a b", "RESULT /\xc3\xa9", "DONE 2 1.50"};
    for (size_t cut = 0; cut <= reply.size(); ++cut) {
        ReplyLineReader reader;
        Lines lines;
        // A cut after the DONE line makes the first call return done, so the rest is not fed.
        // RESULT /late must stay out either way.
        if (reader.feed(std::string_view(reply).substr(0, cut), lines) == ReplyLineReader::State::more) {
            reader.feed(std::string_view(reply).substr(cut), lines);
        }
        EXPECT_EQ(lines, expected) << "cut at " << cut;
    }
}

TEST(ReplyLineReader, a_broken_reply_ignores_everything_after_it) {
    ReplyLineReader reader;
    Lines lines;
    // A line of exactly kMaxReplyLine bytes is still allowed; one byte more breaks the reply.
    EXPECT_EQ(reader.feed(std::string(kMaxReplyLine, 'a'), lines), ReplyLineReader::State::more);
    EXPECT_EQ(reader.feed("b", lines), ReplyLineReader::State::broken);
    EXPECT_EQ(reader.feed("\nOK\n", lines), ReplyLineReader::State::broken);
    // finish() must not hand out the partial line that was held when the reply broke.
    reader.finish(lines);
    EXPECT_TRUE(lines.empty());
}

TEST(ReplyLineReader, keeps_results_up_to_its_bound_and_every_other_line) {
    const std::string reply = "RESULT /a\nNOT A RESULT\nRESULT /b\nRESULT /c\nDONE 3 0.50\n";
    const std::pair<uint64_t, Lines> cases[] = {
        {0, {"NOT A RESULT", "DONE 3 0.50"}},
        {2, {"RESULT /a", "NOT A RESULT", "RESULT /b", "DONE 3 0.50"}},
        {kAllResults, {"RESULT /a", "NOT A RESULT", "RESULT /b", "RESULT /c", "DONE 3 0.50"}},
    };
    // With bound 2 the line for /c is dropped, yet DONE still arrives and ends the reply.
    for (const auto& [bound, expected] : cases) {
        ReplyLineReader reader(bound);
        Lines lines;
        EXPECT_EQ(reader.feed(reply, lines), ReplyLineReader::State::done);
        EXPECT_EQ(lines, expected) << bound;
    }
}

}  // namespace
}  // namespace norvex::protocol
