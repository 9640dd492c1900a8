// Which product variant this build is, and its path separator: the Windows build, or a POSIX build, which
// behaves as the macOS build whatever system it runs on.
#pragma once

#include <string_view>

namespace norvex::sys {

#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "win32";
inline constexpr char kHostSeparator = '\\';
#else
inline constexpr std::string_view kPlatformName = "macos";
inline constexpr char kHostSeparator = '/';
#endif

}  // namespace norvex::sys
