/*
 * Folds, composes and upper-cases UTF-8 text through ICU, and parses decimal integers without it.
 * The ICU-based functions convert to UTF-16, work there and convert back, while parse_decimal
 * reads the bytes as they are.
 */
#include "agenda-courier/text_rules.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>

#include "base/unicode.hpp"

namespace norvex::agenda {

namespace {

// ICU replaces ill-formed bytes with U+FFFD, so bad input gives altered text and not an error.
icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The composed or decomposed form; the text unchanged if ICU's normalisation data cannot be loaded.
icu::UnicodeString normalized(const icu::UnicodeString& text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = form->normalize(text, status);
    return U_SUCCESS(status) ? result : text;
}

}  // namespace

std::string_view trim(std::string_view text) { return unicode::trim_white_space(text); }

std::string normalise(std::string_view text) {
    const icu::UnicodeString decomposed = normalized(from_utf8(trim(text)), false);
    // Diacritics are the non-spacing marks that decomposition splits off the base letters.
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        // The index counts UTF-16 units, so it moves by two past a surrogate pair.
        i += U16_LENGTH(c);
    }
    bare.foldCase();
    bare.toLower(icu::Locale::getRoot());
    // Rejoins what decomposition split but the loop kept, such as the parts of Hangul syllables.
    return to_utf8(normalized(bare, true));
}

std::string nfc(std::string_view text) { return to_utf8(normalized(from_utf8(text), true)); }

std::string upper(std::string_view text) {
    icu::UnicodeString value = from_utf8(text);
    value.toUpper(icu::Locale::getRoot());
    return to_utf8(value);
}

std::optional<int64_t> parse_decimal(std::string_view text) {
    // from_chars takes '-' but not '+'; a '+' followed by another sign must still fail.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // The end check refuses 12a, where parsing stops early; an empty text and 9223372036854775808
    // fail through the error code.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace norvex::agenda
