// Property-list reading for bundle metadata: the binary, XML and old ASCII forms, detected from the
// content. Every input is treated as hostile: sizes, references, nesting depth and reference cycles are
// checked before anything is built, so a crafted file yields an error, never a crash or a hang.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::plist {

// A property list's top-level dictionary reduced to what bundle lookups read: every key, with its value
// when that value is a string and none when it is anything else. A repeated key keeps its last value.
using StringDict = std::map<std::string, std::optional<std::string>, std::less<>>;

// Largest document accepted: bundle metadata is small, and anything this large is not worth reading.
inline constexpr size_t kMaxDocumentSize = size_t{64} << 20;

// Deepest nesting of arrays and dictionaries accepted in any form.
inline constexpr size_t kMaxDepth = 512;

// Reads a whole property list document. Fails when it is malformed, when its top level is not a
// dictionary, or when a key or string value is not valid Unicode.
Result<StringDict> read_dictionary(std::string_view data);

}  // namespace norvex::plist
