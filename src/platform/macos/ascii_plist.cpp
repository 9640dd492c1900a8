/*
 * Reads a text property list in two stages: the bytes are decoded to UTF-8, then a
 * recursive-descent parser moves one cursor over that text. Each parsing method starts at the
 * cursor and leaves it just past what it consumed, so the calls must follow the order of the
 * grammar. Nested containers are checked for syntax but their content is dropped; the top-level
 * dictionary alone is kept, with an empty optional for a value that is not a string. A syntax or
 * encoding error is thrown up to the entry function, which returns it as an error result.
 */
#include "platform/macos/ascii_plist.hpp"

#include <stdexcept>
#include <string>

#include "base/unicode.hpp"

namespace norvex::plist {

namespace {

// Internal to this reader: unwinds a parse to its entry point, which turns it into an error result.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char* what) { throw ParseError(what); }

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Both halves must have been range-checked first, since the unsigned subtractions would otherwise
// wrap. For example D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
char32_t combine_surrogates(char32_t high, char32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) fail("UTF-16 text of odd length");
    // Reads the two bytes at i and i + 1 without a bounds check. The even length tested above
    // makes this valid for every loop position.
    auto unit = [&](size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (is_high_surrogate(cp)) {
            // i + 3 is the last byte of the second unit, so this bound must be tested before
            // unit(i + 2) reads it. With four bytes and i = 0 the pair is read; with two bytes the
            // high half stands alone and is refused.
            if (i + 3 >= bytes.size() || !is_low_surrogate(unit(i + 2))) fail("unpaired UTF-16 surrogate");
            cp = combine_surrogates(cp, unit(i + 2));
            // Steps over the low half; the loop's own increment steps over the high one.
            i += 2;
        } else if (is_low_surrogate(cp)) {
            fail("unpaired UTF-16 surrogate");
        }
        unicode::append_utf8(cp, out);
    }
    return out;
}

// UTF-16 is recognised by its byte-order mark alone. Anything else is taken as UTF-8, with or
// without a mark, and refused when it is not valid.
std::string decode_text(std::string_view data) {
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    else if (data.starts_with("\xFE\xFF")) return utf16_to_utf8(data.substr(2), true);
    else if (data.starts_with("\xFF\xFE")) return utf16_to_utf8(data.substr(2), false);
    if (!unicode::is_valid_utf8(data)) fail("text is not valid UTF-8");
    return std::string(data);
}

// The slash belongs to this set, so two slashes inside a bare string are text: a//b is one token.
// Comments are recognised just where skip_space runs, between tokens.
bool is_bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    StringDict document() {
        StringDict top;
        skip_space();
        if (at_end()) return top;  // an empty strings file
        if (peek() == '{') {
            ++pos_;
            dict_entries('}', 1, &top);
        } else if (starts_string()) {
            // Looks one token ahead to tell a braceless strings file from a lone string, then
            // rewinds so that dict_entries reads the same token again as the first key.
            const size_t start = pos_;
            string_token();
            skip_space();
            if (at_end() || (peek() != '=' && peek() != ';')) fail("top level is not a dictionary");
            pos_ = start;
            dict_entries('\0', 1, &top);
        } else {
            // The value is parsed before being refused, so a malformed one reports its own syntax
            // error and a well-formed one reports the wrong top-level type.
            value(1);
            fail("top level is not a dictionary");
        }
        skip_space();
        if (!at_end()) fail("data after the top-level dictionary");
        return top;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // There is no bounds check here or in starts_string, so callers must have ruled out the end of
    // the text first.
    char peek() const { return text_[pos_]; }
    bool starts_string() const { return peek() == '"' || peek() == '\'' || is_bare_char(peek()); }

    void expect(char c) {
        if (at_end() || peek() != c) fail("unexpected character or end of text");
        ++pos_;
    }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (text_.substr(pos_).starts_with("//")) {
                // A line comment may end with the text instead of a newline, whereas a block
                // comment must be closed.
                const size_t end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(pos_).starts_with("/*")) {
                const size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment");
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Entries up to close ('\0' for the end of the text, the braceless top level of a strings file).
    // Only the top level keeps what it reads.
    void dict_entries(char close, size_t depth, StringDict* out) {
        if (depth > kMaxDepth) fail("nesting too deep");
        while (true) {
            skip_space();
            // With a closing brace expected, the end of the text is not a close and falls through
            // to the key error below. Without one, a stray brace fails there too.
            if (close == '\0' ? at_end() : (!at_end() && peek() == close)) {
                if (close != '\0') ++pos_;
                return;
            }
            if (at_end() || !starts_string()) fail("dictionary key expected");
            std::string key = string_token();
            skip_space();
            std::optional<std::string> item;
            if (!at_end() && peek() == ';') {
                item = key;  // strings-file shorthand: "key"; stands for "key" = "key";
            } else {
                expect('=');
                skip_space();
                // The entry's own depth is passed on, and value() adds one when it opens a
                // container, so scalars do not count as a level.
                item = value(depth);
                skip_space();
            }
            // The semicolon is required after the last entry as well.
            expect(';');
            // A repeated key keeps its last value. A nested dictionary passes a null out, so its
            // entries are parsed and then discarded.
            if (out) out->insert_or_assign(std::move(key), std::move(item));
        }
    }

    // One value; its text when it is a string.
    std::optional<std::string> value(size_t depth) {
        if (at_end()) fail("value expected");
        switch (peek()) {
            case '{':
                ++pos_;
                dict_entries('}', depth + 1, nullptr);
                return std::nullopt;
            case '(':
                ++pos_;
                array_items(depth + 1);
                return std::nullopt;
            case '<':
                ++pos_;
                data_bytes();
                return std::nullopt;
            default:
                if (!starts_string()) fail("value expected");
                return string_token();
        }
    }

    void array_items(size_t depth) {
        if (depth > kMaxDepth) fail("nesting too deep");
        while (true) {
            // Running this test at the start of each round accepts both an empty array and a
            // trailing comma: in "(a, )" the comma loops back and the parenthesis ends the array.
            skip_space();
            if (!at_end() && peek() == ')') {
                ++pos_;
                return;
            }
            value(depth);
            skip_space();
            if (!at_end() && peek() == ',') {
                ++pos_;
                continue;
            }
            expect(')');
            return;
        }
    }

    void data_bytes() {
        size_t digits = 0;
        while (true) {
            if (at_end()) fail("unterminated data");
            const char c = text_[pos_++];
            if (c == '>') break;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            if (hex_value(c) < 0) fail("invalid character in data");
            // Digits are counted over the whole run, not per group, so "<0 1>" passes with two
            // digits and "<012>" fails with three.
            ++digits;
        }
        if (digits % 2 != 0) fail("odd number of hex digits in data");
    }

    // Callers have checked starts_string(), so a bare token holds at least one character and the
    // cursor always advances.
    std::string string_token() {
        if (peek() == '"' || peek() == '\'') return quoted_string(text_[pos_++]);
        const size_t start = pos_;
        while (!at_end() && is_bare_char(peek())) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string quoted_string(char quote) {
        std::string out;
        while (true) {
            if (at_end()) fail("unterminated string");
            const char c = text_[pos_++];
            if (c == quote) return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail("unterminated string");
            escape(out);
        }
    }

    void escape(std::string& out) {
        // The caller has made sure that a character follows the backslash.
        const char c = text_[pos_++];
        switch (c) {
            case 'a': out.push_back('\a'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'v': out.push_back('\v'); return;
            case 'U': unicode_escape(out); return;
            default: break;
        }
        if (c >= '0' && c <= '7') {
            char32_t cp = static_cast<char32_t>(c - '0');
            // Reads at most two more octal digits, so \101 goes 1, 8, 65 and gives "A". The result
            // is treated as a Unicode code point, not a raw byte, so values above 127 take more
            // than one byte of UTF-8.
            for (int i = 0; i < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++i)
                cp = cp * 8 + static_cast<char32_t>(text_[pos_++] - '0');
            unicode::append_utf8(cp, out);
            return;
        }
        out.push_back(c);  // \\, \" and any other escaped character stand for themselves
    }

    // Takes one to four hex digits and stops at the fourth, leaving any further hex digit as
    // ordinary text. \U41 followed by a non-hex character gives 0x41.
    char32_t utf16_unit() {
        char32_t unit = 0;
        int digits = 0;
        for (; digits < 4 && !at_end() && hex_value(peek()) >= 0; ++digits)
            unit = unit * 16 + static_cast<char32_t>(hex_value(text_[pos_++]));
        if (digits == 0) fail("\\U escape without hex digits");
        return unit;
    }

    void unicode_escape(std::string& out) {
        char32_t cp = utf16_unit();
        if (is_high_surrogate(cp)) {
            // The low half must come as a second escape directly after the first, with nothing in
            // between, because one escape holds a single UTF-16 unit.
            if (!text_.substr(pos_).starts_with("\\U")) fail("unpaired UTF-16 surrogate");
            pos_ += 2;
            const char32_t low = utf16_unit();
            if (!is_low_surrogate(low)) fail("unpaired UTF-16 surrogate");
            cp = combine_surrogates(cp, low);
        } else if (is_low_surrogate(cp)) {
            fail("unpaired UTF-16 surrogate");
        }
        unicode::append_utf8(cp, out);
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

Result<StringDict> read_ascii_dictionary(std::string_view data) {
    try {
        // The parser keeps only a view, so this decoded text must outlive it. The returned
        // dictionary owns its strings.
        const std::string text = decode_text(data);
        return Parser(text).document();
    } catch (const ParseError& e) {
        return make_error(e.what());
    }
}

}  // namespace norvex::plist
