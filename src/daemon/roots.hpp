// Which roots the daemon serves: the test list of _MFT_TEST_DAEMON_ROOTS, every drive, or the one root
// given on the command line. Reads the environment and the drive table; pure otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// The test list (split at ';', trimmed, empty pieces dropped, each normalised) when it is valid UTF-8 and
// yields a root; else every drive for an empty or blank argument and for "/"; else the normalised argument.
std::vector<std::string> select_daemon_roots(const std::optional<std::string>& test_roots, std::string_view root,
                                             const std::function<std::vector<std::string>()>& every_drive);

}  // namespace norvex
