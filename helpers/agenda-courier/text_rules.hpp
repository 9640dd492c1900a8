// Text rules of the calendar helper that need Unicode data beyond the core's tables: trimming, the
// folded form calendars are ranked by, canonical composition and upper case. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::agenda {

// The text without white space and line breaks at either end.
std::string_view trim(std::string_view text);

// Trimmed, folded without case and diacritics, then lower-cased: "  Ïcloud " and "icloud" normalise alike.
std::string normalise(std::string_view text);

// The canonical composition (NFC) of the text.
std::string nfc(std::string_view text);

// The full upper-case mapping of the text, the same in every locale.
std::string upper(std::string_view text);

// A decimal integer: one optional '+' or '-', then one or more digits 0-9 and nothing else; nothing
// when the text is not one or its value does not fit a signed 64-bit integer.
std::optional<int64_t> parse_decimal(std::string_view text);

}  // namespace norvex::agenda
