// The Windows command line for a list of arguments: the exact inverse of the way Windows splits a command
// line (CommandLineToArgvW and the C runtime agree on everything this produces). Pure text work, shared by
// every build so that it is tested everywhere. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvex::sys {

// argv[0] is the program: Windows reads it up to the next quote with no escapes, so it is quoted whole when
// it is empty or holds a blank or a tab, and one holding a '"' (which no Windows file name does) gives
// nothing. Every other argument comes back exactly, whatever quotes, blanks and backslashes it holds.
std::optional<std::string> windows_command_line(const std::vector<std::string>& argv);

}  // namespace norvex::sys
