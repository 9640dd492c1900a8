#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace norvex::unicode {
namespace {

// Test names carry the parameter: show the input with its non-ASCII bytes escaped so the names stay readable.
void print_escaped(std::string_view bytes, std::ostream* os) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            *os << c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            *os << hex;
        }
    }
}

struct LowerCase {
    std::string_view input;
    std::string_view per_code_point;
    std::string_view full;
    std::string_view simple;
};

void PrintTo(const LowerCase& c, std::ostream* os) { print_escaped(c.input, os); }

class LowerTest : public testing::TestWithParam<LowerCase> {};

TEST_P(LowerTest, each_rule_gives_its_own_result) {
    const LowerCase& c = GetParam();
    std::string per_code_point = "prefix:";
    append_lower_per_code_point(c.input, per_code_point);
    EXPECT_EQ(per_code_point, "prefix:" + std::string(c.per_code_point));
    EXPECT_EQ(lower_full(c.input), c.full);
    EXPECT_EQ(lower_simple(c.input), c.simple);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerTest,
    testing::Values(LowerCase{"", "", "", ""},
                    LowerCase{"Hello World.TXT", "hello world.txt", "hello world.txt", "hello world.txt"},
                    LowerCase{"ÄRGER", "ärger", "ärger", "ärger"},
                    // Mappings that stay within a stride-2 run and one that leaves it.
                    LowerCase{"Āā", "āā", "āā", "āā"},
                    // Kelvin sign to ASCII, capital sharp s, a four-byte Deseret letter.
                    LowerCase{"\u212A ẞ 𐐀", "k ß 𐐨", "k ß 𐐨", "k ß 𐐨"},
                    // Dotted capital I: full mapping is two code points, simple mapping one.
                    LowerCase{"İSTANBUL", "i\xCC\x87stanbul", "i\xCC\x87stanbul", "istanbul"},
                    LowerCase{"ΟΔΟΣ", "οδοσ", "οδος", "οδοσ"},
                    LowerCase{"ΟΔΟΣ ΟΔΟΣ", "οδοσ οδοσ", "οδος οδος", "οδοσ οδοσ"},
                    LowerCase{"Σ", "σ", "σ", "σ"},
                    LowerCase{" Σ ", " σ ", " σ ", " σ "},
                    // Case-ignorable apostrophes are skipped on both sides of the sigma.
                    LowerCase{"Α'Σ", "α'σ", "α'ς", "α'σ"},
                    LowerCase{"ΑΣ'Β", "ασ'β", "ασ'β", "ασ'β"},
                    LowerCase{"ΑΣΣ", "ασσ", "ασς", "ασσ"},
                    // A modifier letter is both cased and case-ignorable; on either side it counts as cased.
                    LowerCase{"ʰΣ", "ʰσ", "ʰς", "ʰσ"},
                    LowerCase{"ΑΣʰ", "ασʰ", "ασʰ", "ασʰ"},
                    // Invalid bytes come out as U+FFFD and break a sigma's word.
                    LowerCase{"A\xFF"
                              "B",
                              "a\uFFFDb", "a\uFFFDb", "a\uFFFDb"},
                    LowerCase{"Α\xFFΣ", "α\uFFFDσ", "α\uFFFDσ", "α\uFFFDσ"}));

struct Utf8Case {
    std::string_view input;
    std::string_view sanitized;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { print_escaped(c.input, os); }

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, replaces_each_maximal_subpart) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(sanitize_utf8(c.input), c.sanitized);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.sanitized);

    std::string decoded;
    for (size_t pos = 0; pos < c.input.size();) {
        const size_t before = pos;
        append_utf8(decode_next(c.input, pos), decoded);
        ASSERT_GT(pos, before);
        ASSERT_LE(pos, c.input.size());
    }
    EXPECT_EQ(decoded, c.sanitized);
}

#define R "\uFFFD"
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    testing::Values(Utf8Case{"plain ascii", "plain ascii"}, Utf8Case{"ä€😀", "ä€😀"},
                    Utf8Case{"\xEF\xBF\xBD", R},                     // a real U+FFFD is valid
                    Utf8Case{"\xF0\x80\x80", R R R},                 // F0 80: invalid second byte
                    Utf8Case{"\xE1\x80" "A", R "A"},                 // truncated, then ASCII
                    Utf8Case{"\xF0\x9F\x98", R},                     // truncated at the end
                    Utf8Case{"\xC3", R},
                    Utf8Case{"\xC0\xAF", R R},                       // overlong two-byte
                    Utf8Case{"\xE0\x80\xAF", R R R},                 // overlong three-byte
                    Utf8Case{"\xED\xA0\x80", R R R},                 // surrogate
                    Utf8Case{"\xED\x9F\xBF", "\uD7FF"},              // last code point before them
                    Utf8Case{"\xF4\x90\x80\x80", R R R R},           // above U+10FFFF
                    Utf8Case{"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
                    Utf8Case{"\xF5\xFF", R R},
                    Utf8Case{"\x80\xBF" "x", R R "x"},               // lone continuation bytes
                    Utf8Case{"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
                             "a" R R R "b" R "c" R R "d"}));
#undef R

TEST(Utf8Test, decode_at_end_gives_replacement_without_moving) {
    size_t pos = 2;
    EXPECT_EQ(decode_next("ab", pos), kReplacement);
    EXPECT_EQ(pos, 2u);
}

// Little-endian bytes of the given UTF-16 code units.
std::string utf16le(std::u16string_view units) {
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

TEST(Utf16Test, converts_to_utf8_replacing_or_keeping_unpaired_surrogates) {
    struct Case {
        std::string utf16le;
        std::string_view replaced;
        std::string_view kept;
    };
    const Case cases[] = {
        {utf16le(u"Windows"), "Windows", "Windows"},
        {utf16le(u"é€😀"), "é€😀", "é€😀"},
        {utf16le(u"a\xD800" u"b"), "a\uFFFDb", "a\xED\xA0\x80" "b"}, // high surrogate, no low one after it
        {utf16le(u"\xDC00"), "\uFFFD", "\xED\xB0\x80"},                // low surrogate first
        {utf16le(u"\xD83D"), "\uFFFD", "\xED\xA0\xBD"},                // high surrogate at the end
        {utf16le(u"\xD83D\xD83D\xDE00"), "\uFFFD😀", "\xED\xA0\xBD😀"},  // the second one pairs
        {utf16le(u"ab") + "c", "ab", "ab"},                               // odd last byte ignored
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string replaced = "x";
        append_utf16le_as_utf8(c.utf16le, replaced);
        EXPECT_EQ(replaced, "x" + std::string(c.replaced));
        EXPECT_TRUE(is_valid_utf8(replaced));
        std::string kept;
        append_utf16le_as_utf8(c.utf16le, kept, UnpairedSurrogate::keep);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(is_valid_utf8(kept), c.kept == c.replaced);
    }
}

TEST(Utf16Test, converts_utf8_to_utf16_with_replacement) {
    EXPECT_EQ(utf8_to_utf16("\\\\.\\C:"), u"\\\\.\\C:");
    EXPECT_EQ(utf8_to_utf16("é😀"), u"é😀");
    EXPECT_EQ(utf8_to_utf16("a\xFF"), u"a\xFFFD");
}

TEST(AsciiCaseTest, changes_only_the_letters_a_to_z) {
    // The bytes next to each end of both letter ranges, and a multi-byte letter that stays as it is.
    const std::string_view mixed = "@AZ[`az{ \xC3\x84";
    EXPECT_EQ(ascii_lower(mixed), "@az[`az{ \xC3\x84");
    EXPECT_EQ(ascii_upper(mixed), "@AZ[`AZ{ \xC3\x84");
    for (char c : mixed) {
        EXPECT_EQ(ascii_lower(c), ascii_lower(std::string_view(&c, 1)).front());
        EXPECT_EQ(ascii_upper(c), ascii_upper(std::string_view(&c, 1)).front());
    }

    EXPECT_TRUE(ascii_equal_ignoring_case("C:\\Users", "c:\\uSERS"));
    EXPECT_TRUE(ascii_equal_ignoring_case("", ""));
    EXPECT_FALSE(ascii_equal_ignoring_case("c:", "c:\\"));
    EXPECT_FALSE(ascii_equal_ignoring_case("@", "`"));
    EXPECT_FALSE(ascii_equal_ignoring_case("\xC3\x84", "\xC3\xA4"));
}

TEST(WhiteSpaceTest, uses_the_white_space_property) {
    for (char32_t cp : {U'\t', U'\n', U' ', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(cp)) << static_cast<uint32_t>(cp);
    }
    for (char32_t cp : {U'a', U'\u200B', U'\uFEFF', kReplacement}) {
        EXPECT_FALSE(is_white_space(cp)) << static_cast<uint32_t>(cp);
    }
}

TEST(WhiteSpaceTest, trims_both_ends) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\u3000\u00A0", ""},
        {"\u3000 node_modules\u00A0\n", "node_modules"},
        {"a \u3000 b", "a \u3000 b"},
        {"\u00A0\xFF\u00A0", "\xFF"},  // invalid bytes are not white space and stay
        {"x\xE2\x80", "x\xE2\x80"},
    };
    for (const auto& [input, trimmed] : cases) {
        EXPECT_EQ(trim_white_space(input), trimmed) << input;
    }
}

}  // namespace
}  // namespace norvex::unicode
