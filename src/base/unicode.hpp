// Unicode text rules used across the engine, all from one set of generated tables (unicode_tables.cpp,
// made by tools/gen_unicode_tables.py from the Unicode Character Database). Each case rule below is used
// by a different part of the system and they deliberately differ; pick the one the caller's format needs.
// Every function accepts arbitrary bytes: invalid UTF-8 is read with maximal-subpart U+FFFD replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvex::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii(std::string_view bytes);

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The letters a to z upper-cased, every other byte unchanged: the rule of drive letters and of
// file-system names in volume identities.
std::string ascii_upper(std::string_view bytes);
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The letters A to Z lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view bytes);
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b differ at most in the case of the letters a to z: how roots and drive letters compare.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at bytes[pos], advancing pos. A maximal invalid subpart yields U+FFFD and
// advances past exactly that subpart, as the Unicode Standard recommends.
// pos must lie inside bytes; at or past the end the result is U+FFFD and pos is left unchanged.
char32_t decode_next(std::string_view bytes, size_t& pos);

void append_utf8(char32_t cp, std::string& out);

// The bytes with every maximal invalid subpart replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Full lowercase mapping of each code point alone, with no context: U+0130 becomes U+0069 U+0307 and
// every capital sigma becomes U+03C3. Appends to out.
void append_lower_per_code_point(std::string_view bytes, std::string& out);

// Full lowercase mapping of the whole text, with the Final_Sigma context rule (a capital sigma at the end
// of a word becomes U+03C2).
std::string lower_full(std::string_view bytes);

// Simple lowercase mapping: each code point to the single code point of its simple lowercase mapping.
std::string lower_simple(std::string_view bytes);

// What a UTF-16 to UTF-8 conversion does with a surrogate that has no partner.
enum class UnpairedSurrogate : uint8_t {
    replace,  // U+FFFD in its place
    keep,     // its own three-byte form, which is_valid_utf8 rejects, so the text stays recognisably invalid
};

// Appends UTF-16LE bytes (an odd last byte is ignored) as UTF-8. The bytes need no alignment.
void append_utf16le_as_utf8(std::string_view utf16le, std::string& out,
                            UnpairedSurrogate unpaired = UnpairedSurrogate::replace);

// UTF-8 as UTF-16 code units; invalid bytes read as U+FFFD.
std::u16string utf8_to_utf16(std::string_view bytes);

bool is_white_space(char32_t cp);

// The text without leading and trailing White_Space code points.
std::string_view trim_white_space(std::string_view bytes);

// The generated tables behind the functions above (unicode_tables.cpp), each sorted by code point.
namespace tables {

// Code points first, first + stride, ... (count of them) map to themselves plus delta.
struct CaseRun {
    char32_t first;
    uint16_t count;
    uint8_t stride;
    int32_t delta;
};

// An unconditional full lowercase mapping that differs from the simple one.
struct FullLower {
    char32_t cp;
    uint8_t len;
    char32_t lower[3];
};

// Inclusive code point range.
struct Range {
    char32_t first;
    char32_t last;
};

std::span<const CaseRun> simple_lower();
std::span<const FullLower> full_lower();
std::span<const Range> white_space();
std::span<const Range> cased();
std::span<const Range> case_ignorable();

}  // namespace tables

}  // namespace norvex::unicode
