/*
 * Reads, writes and lowercases text held as raw bytes. Non-ASCII UTF-8 is decoded by
 * decode_or_invalid, which moves a caller-held position forward by at least one byte, so the loops
 * over it end on any input. decode_next hides its invalid marker behind U+FFFD, while validation
 * and sanitizing test the marker itself. Case and property lookups are binary searches, so the
 * generated tables must stay sorted. The lowercase functions share these lookups and differ in
 * which mapping they use and whether they look at neighbouring code points.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace norvex::unicode {

namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
// Returned by decode_or_invalid for a maximal invalid subpart, so that a well-formed U+FFFD stays distinct.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Allowed range of the second byte after each lead byte; every later byte must be 80..BF.
struct LeadRule {
    uint8_t length;
    uint8_t second_min;
    uint8_t second_max;
};

LeadRule lead_rule(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    // A second byte below A0 here would encode a value under U+0800, which has a shorter form; the
    // 0x90 minimum after F0 shuts out overlong forms under U+10000 in the same way.
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    // Must come before the E1..EF test, which also covers ED and would let the surrogates through.
    if (lead == 0xED) return {3, 0x80, 0x9F};  // excludes the surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};                          // continuation byte, C0, C1 or F5..FF: never a lead
}

// Decodes the code point at bytes[pos] (pos < size) and advances pos; an ill-formed sequence advances past its
// maximal subpart (at least one byte) and gives kInvalid.
char32_t decode_or_invalid(std::string_view bytes, size_t& pos) {
    const auto lead = static_cast<uint8_t>(bytes[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    const LeadRule rule = lead_rule(lead);
    ++pos;
    if (rule.length == 0) return kInvalid;
    // Keeps the payload bits of the lead: mask 0x1F, 0x0F or 0x07 for length 2, 3 or 4. For E2 82
    // AC, cp goes 0x02, then 0x82, then 0x20AC.
    char32_t cp = lead & (0xFF >> (rule.length + 1));
    for (uint8_t i = 1; i < rule.length; ++i) {
        if (pos >= bytes.size()) return kInvalid;
        const auto b = static_cast<uint8_t>(bytes[pos]);
        const uint8_t min = i == 1 ? rule.second_min : 0x80;
        const uint8_t max = i == 1 ? rule.second_max : 0xBF;
        // The offending byte is not consumed, because it may start the next code point: E2 82 41
        // gives one kInvalid for E2 82 and then the letter A.
        if (b < min || b > max) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

bool in_ranges(std::span<const tables::Range> ranges, char32_t cp) {
    // Finds the first range that starts after cp, so the one before it is the only candidate. This
    // holds only while the ranges are sorted and do not overlap; a cp below the first range has no
    // candidate.
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                     [](char32_t c, const tables::Range& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
    const auto runs = tables::simple_lower();
    const auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                                     [](char32_t c, const tables::CaseRun& r) { return c < r.first; });
    if (it == runs.begin()) return cp;
    // Only the last run starting at or before cp is tested, so runs must not interleave. The
    // search also guarantees cp >= run.first, which keeps the unsigned subtraction below from
    // wrapping.
    const tables::CaseRun& run = *std::prev(it);
    const char32_t offset = cp - run.first;
    // For a run with first 0x100, count 24 and stride 2, 0x102 has offset 2 and is mapped, 0x101
    // fails the remainder test, and 0x130 has offset 48, index 24, just past the end.
    if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
    // delta can be negative, so the sum is made in a signed type wide enough for both operands.
    return static_cast<char32_t>(static_cast<int64_t>(cp) + run.delta);
}

// Full lowercase mapping of cp alone: the unconditional special mappings override the simple one.
void append_full_lower(char32_t cp, std::string& out) {
    const auto special = tables::full_lower();
    // Exact-match search: lower_bound gives the first entry not below cp, which may belong to a
    // larger code point, hence the equality test after it.
    const auto it = std::lower_bound(special.begin(), special.end(), cp,
                                     [](const tables::FullLower& f, char32_t c) { return f.cp < c; });
    if (it != special.end() && it->cp == cp) {
        for (uint8_t i = 0; i < it->len; ++i) append_utf8(it->lower[i], out);
        return;
    }
    append_utf8(simple_lower(cp), out);
}

bool is_cased(char32_t cp) { return in_ranges(tables::cased(), cp); }

bool is_case_ignorable(char32_t cp) { return in_ranges(tables::case_ignorable(), cp); }

// True when, walking from `from` by `step`, a cased code point comes before anything that is neither cased nor
// case-ignorable. A code point that is both counts as the cased one, as in the Final_Sigma regular expressions.
bool cased_across_ignorables(const std::vector<char32_t>& cps, size_t from, std::ptrdiff_t step) {
    // The index is signed so that a backward walk ends at -1 instead of wrapping round. The code
    // point at `from` itself is not examined.
    for (auto i = static_cast<std::ptrdiff_t>(from) + step; i >= 0 && i < std::ssize(cps); i += step) {
        const char32_t cp = cps[static_cast<size_t>(i)];
        if (is_cased(cp)) return true;
        if (!is_case_ignorable(cp)) return false;
    }
    return false;
}

// A sigma is final when a cased letter precedes it and none follows, ignorables skipped. A sigma
// standing alone has nothing cased before it and so takes the ordinary small form.
bool is_final_sigma(const std::vector<char32_t>& cps, size_t i) {
    return cased_across_ignorables(cps, i, -1) && !cased_across_ignorables(cps, i, +1);
}

// Appends each code point of bytes mapped by `map`, with ASCII bytes copied through `ascii_lower`.
template <typename Map>
void append_mapped(std::string_view bytes, std::string& out, Map map) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // `map` is not called for ASCII, so this suits only mappings that treat ASCII exactly as
        // ascii_lower does.
        if (is_ascii_byte(bytes[pos])) {
            out.push_back(ascii_lower(bytes[pos++]));
            continue;
        }
        map(decode_next(bytes, pos), out);
    }
}

}  // namespace

std::string ascii_upper(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string ascii_lower(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form compares lengths too, so texts of different length are unequal and b
    // is not read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_ascii(std::string_view bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        // Copying into a word avoids an unaligned read. The mask holds the top bit of each byte,
        // so the test gives the same answer in either byte order.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word & 0x8080808080808080ULL) return false;
    }
    // Checks the last 0 to 7 bytes, which do not fill a word.
    for (; i < bytes.size(); ++i) {
        if (!is_ascii_byte(bytes[i])) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (is_ascii_byte(bytes[pos])) {
            ++pos;
        } else if (decode_or_invalid(bytes, pos) == kInvalid) {
            return false;
        }
    }
    return true;
}

char32_t decode_next(std::string_view bytes, size_t& pos) {
    // Guards the read of bytes[pos] in decode_or_invalid. Since pos does not move here, a loop
    // must test pos against the size rather than wait for a particular result.
    if (pos >= bytes.size()) return kReplacement;
    const char32_t cp = decode_or_invalid(bytes, pos);
    return cp == kInvalid ? kReplacement : cp;
}

// The size of cp alone picks the length: U+20AC falls in the third branch and becomes E2 82 AC.
// Surrogates are not filtered, so callers must deal with them first if the output has to be valid.
void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string sanitize_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Only a first guess: a single invalid byte grows to the three bytes of U+FFFD, and the string
    // reallocates if the spare room runs out.
    out.reserve(bytes.size() + 8);
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t start = pos;
        if (decode_or_invalid(bytes, pos) == kInvalid) {
            append_utf8(kReplacement, out);
        } else {
            // Well-formed sequences are copied as they stand, including a U+FFFD already in the
            // text.
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

void append_lower_per_code_point(std::string_view bytes, std::string& out) {
    append_mapped(bytes, out, append_full_lower);
}

std::string lower_full(std::string_view bytes) {
    // ASCII text holds no sigma and needs no table, so the decoding pass can be skipped.
    if (is_ascii(bytes)) return ascii_lower(bytes);
    std::vector<char32_t> cps;
    // Each code point takes at least one byte, so the byte count is enough room for all of them.
    // The whole text is decoded first because the sigma rule looks both ways.
    cps.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) cps.push_back(decode_next(bytes, pos));
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == kCapitalSigma) {
            append_utf8(is_final_sigma(cps, i) ? kFinalSigma : kSmallSigma, out);
        } else {
            append_full_lower(cps[i], out);
        }
    }
    return out;
}

std::string lower_simple(std::string_view bytes) {
    if (is_ascii(bytes)) return ascii_lower(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    // No code point depends on its neighbours here, so the text is mapped in one pass without a
    // decoded copy.
    append_mapped(bytes, out, [](char32_t cp, std::string& o) { append_utf8(simple_lower(cp), o); });
    return out;
}

void append_utf16le_as_utf8(std::string_view utf16le, std::string& out, UnpairedSurrogate unpaired) {
    const size_t units = utf16le.size() / 2;
    auto unit_at = [&](size_t i) {
        // Building the unit from single bytes makes alignment and host byte order irrelevant; the
        // uint8_t casts stop a negative char from spreading its sign bits into the result.
        return static_cast<char16_t>(static_cast<uint8_t>(utf16le[2 * i]) |
                                     (static_cast<uint8_t>(utf16le[2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = unit_at(i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(unit, out);
            continue;
        }
        // A low surrogate met first, or a high one in the last unit, has no partner and drops to
        // the unpaired handling below.
        if (unit <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
                // skips the low half, which would otherwise be read again as unpaired.
                append_utf8(0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00), out);
                ++i;
                continue;
            }
        }
        if (unpaired == UnpairedSurrogate::replace) {
            append_utf8(kReplacement, out);
        } else {
            // The ordinary three-byte pattern applied to a surrogate: D800 becomes ED A0 80. Only
            // this unit is consumed, so the next one is still converted on its own.
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
}

std::u16string utf8_to_utf16(std::string_view bytes) {
    std::u16string out;
    // UTF-16 needs no more units than UTF-8 has bytes (four bytes make two units), so this never
    // has to grow.
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const char32_t cp = decode_next(bytes, pos);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 leaves 0xF600 after the subtraction: the top ten bits give D83D and the low
            // ten DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return in_ranges(tables::white_space(), cp);
}

std::string_view trim_white_space(std::string_view bytes) {
    // Forward decoding only: an ill-formed tail cannot be split into maximal subparts from the back.
    size_t begin = bytes.size();
    // The two marks start crossed, so empty or all-blank text leaves begin >= end and yields an
    // empty view.
    size_t end = 0;
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t start = pos;
        if (!is_white_space(decode_next(bytes, pos))) {
            begin = std::min(begin, start);
            // pos is already past the decoded code point, so the end includes all of its bytes.
            // For " a b " begin stays 1 and end finishes at 4, keeping the inner space.
            end = pos;
        }
    }
    // The result points into the caller's bytes and is valid only as long as they are.
    return begin < end ? bytes.substr(begin, end - begin) : bytes.substr(0, 0);
}

}  // namespace norvex::unicode
