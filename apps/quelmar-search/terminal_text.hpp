// Text shown on a terminal: a file name may hold control characters that a terminal would obey (set its
// title, clear the screen, move the cursor), so what quelmar-search prints there shows them instead.
#pragma once

#include <string>
#include <string_view>

namespace norvex::quelmar {

// The text with every control character written out: C0 (U+0000 to U+001F) and DEL as "\x" and two
// lower-case hex digits of the byte ("\x1b"), C1 (U+0080 to U+009F) as "\u" and four ("\u009b"), and each
// byte of a sequence that is not UTF-8 as "\x" and its two digits. Everything else is kept as it is.
std::string visible_controls(std::string_view text);

}  // namespace norvex::quelmar
