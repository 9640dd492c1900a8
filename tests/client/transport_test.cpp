#include "client/transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/scripted_server.hpp"

namespace norvex::uds {
namespace {

using testing::ScratchDir;
using testing::ScriptedServer;
using Lines = std::vector<std::string>;

constexpr auto kShort = std::chrono::milliseconds(300);

struct ReplyCase {
    const char* name;
    std::string reply;
    Lines expected;
};

TEST(UdsRoundtrip, reads_lines_until_the_first_terminal_line_or_the_end) {
    const std::string long_line(kMaxReplyLine, 'a');
    const std::vector<ReplyCase> cases = {
        {"nothing", "", {}},
        {"ok", "OK\nRESULT /late\n", {"OK"}},
        {"results then done", "RESULT /a b\nRESULT /c\nDONE 2 1.50\nRESULT /x\n", {"RESULT /a b", "RESULT /c", "DONE 2 1.50"}},
        {"crlf loses one carriage return", "RESULT /a\r\r\nDONE 1 0.00\r\n", {"RESULT /a\r", "DONE 1 0.00"}},
        {"last line without line feed", "REFRESHED 1 0 0 0.5", {"REFRESHED 1 0 0 0.5"}},
        {"status", "STATUS 1 2 3 0.500\nOK\n", {"STATUS 1 2 3 0.500"}},
        {"status v2", "STATUS_V2 1 {}\nOK\n", {"STATUS_V2 1 {}"}},
        {"err v2", "ERR_V2 1 {}\nOK\n", {"ERR_V2 1 {}"}},
        {"err", "ERR busy\nOK\n", {"ERR busy"}},
        {"keyword without its blank is no terminal", "DONE\nERR\nSTATUS\nOK\n", {"DONE", "ERR", "STATUS", "OK"}},
        {"lower case is no terminal", "ok\nOK\n", {"ok", "OK"}},
        {"line that is not utf-8 ends the reply", "RESULT /a\nRESULT /\xff\nDONE 1 0\n", {"RESULT /a"}},
        {"line of the maximum length", long_line + "\nOK\n", {long_line, "OK"}},
        {"longer line ends the reply", "RESULT /a\n" + long_line + "b\nOK\n", {"RESULT /a"}},
    };
    ScratchDir dir;
    for (const ReplyCase& c : cases) {
        ScriptedServer server(dir / "d.sock", {c.reply});
        auto lines = uds_roundtrip(dir / "d.sock", "STATUS\n", kInteractiveTimeout);
        ASSERT_TRUE(lines.has_value()) << c.name;
        EXPECT_EQ(*lines, c.expected) << c.name;
    }
}

TEST(UdsRoundtrip, sends_the_request_and_ends_its_writing_side) {
    ScratchDir dir;
    ScriptedServer server(dir / "d.sock", {"OK\n"});
    ASSERT_TRUE(uds_roundtrip(dir / "d.sock", "SEARCH / 50 a b\n", kInteractiveTimeout).has_value());
    EXPECT_EQ(server.requests(), Lines{"SEARCH / 50 a b\n"});
}

TEST(UdsRoundtrip, nothing_listening_is_no_answer) {
    ScratchDir dir;
    EXPECT_FALSE(uds_roundtrip(dir / "d.sock", "STATUS\n", kShort).has_value());
    dir.write("file.sock", "not a socket");
    EXPECT_FALSE(uds_roundtrip(dir / "file.sock", "STATUS\n", kShort).has_value());
    EXPECT_FALSE(uds_roundtrip("/tmp/" + std::string(200, 'x') + ".sock", "STATUS\n", kShort).has_value());
}

TEST(UdsRoundtrip, a_silent_daemon_times_out_into_an_empty_reply) {
    ScratchDir dir;
    ScriptedServer server(dir / "d.sock", {std::nullopt});
    auto lines = uds_roundtrip(dir / "d.sock", "STATUS\n", kShort);
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace norvex::uds
