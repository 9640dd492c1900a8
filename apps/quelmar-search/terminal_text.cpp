/*
 * Makes text fit to print on a terminal by decoding it one code point at a time and copying or
 * escaping the bytes each one came from.
 */
#include "quelmar-search/terminal_text.hpp"

#include "base/unicode.hpp"

namespace norvex::quelmar {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

void append_escape(const char* prefix, unsigned value, int digits, std::string& out) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out += prefix;
    // Takes the highest hex digit first, keeping leading zeros: 0x9b with 4 digits gives 009b.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string visible_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = unicode::decode_next(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        // U+FFFD can mean malformed input or a genuine replacement character in the text; only the
        // source bytes tell them apart, and the genuine one is kept.
        if (cp == 0xFFFD && bytes != kReplacementBytes) {
            for (const char byte : bytes) append_escape("\\x", static_cast<unsigned char>(byte), 2, out);
        } else if (cp < 0x20 || cp == 0x7F) {
            append_escape("\\x", static_cast<unsigned>(cp), 2, out);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            append_escape("\\u", static_cast<unsigned>(cp), 4, out);
        } else {
            out += bytes;
        }
    }
    return out;
}

}  // namespace norvex::quelmar
