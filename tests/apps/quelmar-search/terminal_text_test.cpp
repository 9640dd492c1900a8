#include "quelmar-search/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvex::quelmar {
namespace {

TEST(VisibleControls, writes_out_control_characters_and_bytes_that_are_not_utf8) {
    // The C0 case passes its length, 10, because the text holds a NUL that would end it early.
    // Some literals are split so that a hex escape does not swallow the letter after it.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain path", "C:\\dir\\b c.txt", "C:\\dir\\b c.txt"},
        {"title and clear screen", "C:\\esc\x1b]0;pwned\x07\x1b[2J.txt", "C:\\esc\\x1b]0;pwned\\x07\\x1b[2J.txt"},
        {"every C0 edge, DEL", std::string("a\0b\x1f" "c\x7f" "d\t\n\r", 10), "a\\x00b\\x1fc\\x7fd\\x09\\x0a\\x0d"},
        {"C1 as code points", "x\xC2\x80y\xC2\x9B[2Jz\xC2\x9F", "x\\u0080y\\u009b[2Jz\\u009f"},
        {"past C1 and beyond Latin-1 kept", "\xC2\xA0\xC3\xA9\xE6\x96\x87\xE4\xBB\xB6\xF0\x9F\x93\x81",
         "\xC2\xA0\xC3\xA9\xE6\x96\x87\xE4\xBB\xB6\xF0\x9F\x93\x81"},
        {"continuation bytes inside a sequence are not C1", "\xE2\x80\x9B\xE2\x82\xAC", "\xE2\x80\x9B\xE2\x82\xAC"},
        {"a lone byte of the C1 range", "a\x9B" "b", "a\\x9bb"},
        {"a truncated sequence, then text", "\xE6\x96" "x", "\\xe6\\x96x"},
        {"an overlong form of ESC", "\xC0\x9B", "\\xc0\\x9b"},
        {"a real replacement character kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_controls(c.text), c.shown) << c.name;
}

}  // namespace
}  // namespace norvex::quelmar
