/*
 * Converts text between UTF-8 and UTF-16 by calling the system conversion twice, first without a
 * buffer to learn the length and then to fill a string of that size, where text that cannot be
 * converted gives nothing or an error on the way to UTF-16 but an empty string on the way to
 * UTF-8.
 */
#include "sys/wide_text_win32.hpp"

#include <windows.h>

#include <climits>

#include "sys/files.hpp"

namespace norvex::sys {

std::optional<std::wstring> to_wide(std::string_view text) {
    // The system call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return std::wstring();
    if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) return std::nullopt;
    const int length = static_cast<int>(text.size());
    // The explicit length keeps a terminator out of the count: the two bytes of é need one unit.
    const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
    return wide;
}

Result<std::wstring> wide_path(std::string_view path) {
    auto wide = to_wide(path);
    if (!wide) return make_error(os_error_text(ERROR_INVALID_NAME));
    return std::move(*wide);
}

std::string to_utf8(std::wstring_view text) {
    // Text too long for an int length comes back empty, just like empty text.
    if (text.empty() || text.size() > INT_MAX) return std::string();
    const int length = static_cast<int>(text.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string narrow(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

}  // namespace norvex::sys
