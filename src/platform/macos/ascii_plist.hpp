// The old ASCII property-list form: dictionaries, arrays, quoted and bare strings and hex data, with
// comments, in UTF-8 or in UTF-16 with a byte-order mark. A document may also be a strings file, whose
// top-level dictionary has no braces ("key" = "value"; ...). Nesting is limited to plist::kMaxDepth.
#pragma once

#include <string_view>

#include "platform/macos/plist.hpp"

namespace norvex::plist {

Result<StringDict> read_ascii_dictionary(std::string_view data);

}  // namespace norvex::plist
