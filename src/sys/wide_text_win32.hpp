// UTF-8 and UTF-16 at the Windows boundary: every path, name and environment text goes to the W
// functions as UTF-16 and comes back as UTF-8. Only the Win32 sources of src/sys/ use this. Stateless and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

// Nothing when text is not valid UTF-8 or holds a NUL, which would end the text early at the system call.
std::optional<std::wstring> to_wide(std::string_view text);

// A path for the W functions; a text that to_wide refuses names no file, which fails with the system's
// invalid-name error.
Result<std::wstring> wide_path(std::string_view path);

// Unpaired surrogates, which Windows names may hold, become U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace norvex::sys
