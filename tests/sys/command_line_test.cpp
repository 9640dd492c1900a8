/*
 * Checks how an argument list becomes one Windows command line: which arguments get quotes, how
 * backslashes and quotes within them are escaped, and which lists give no line.
 */
#include "sys/command_line.hpp"

#include <gtest/gtest.h>

namespace norvex::sys {
namespace {

TEST(WindowsCommandLine, quotes_exactly_what_windows_would_split_apart) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"prog"}, "prog"},
        {{"C:\\Program Files\\q.exe", "daemon"}, "\"C:\\Program Files\\q.exe\" daemon"},
        {{"prog", "plain", "C:\\dir\\f.txt"}, "prog plain C:\\dir\\f.txt"},
        {{"prog", ""}, "prog \"\""},
        {{"prog", "two words", "tab\there"}, "prog \"two words\" \"tab\there\""},
        // Backslashes double only before a quote, including the closing one.
        {{"prog", "D:\\my dir\\"}, "prog \"D:\\my dir\\\\\""},
        {{"prog", "a\"b"}, "prog \"a\\\"b\""},
        {{"prog", "\\\""}, "prog \"\\\\\\\"\""},
        {{"prog", "trailing\\\\"}, "prog trailing\\\\"},
        {{"prog", "x \\\\"}, "prog \"x \\\\\\\\\""},
        {{"", "a"}, "\"\" a"},
    };
    for (const Case& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
}

// Windows reads the program name by a simpler rule than the arguments, with no escape for a quote,
// so such a name cannot be written at all. An empty list has no program to name.
TEST(WindowsCommandLine, refuses_a_program_holding_a_quote) {
    EXPECT_EQ(windows_command_line({"a\"b.exe", "x"}), std::nullopt);
    EXPECT_EQ(windows_command_line({}), std::nullopt);
}

}  // namespace
}  // namespace norvex::sys
