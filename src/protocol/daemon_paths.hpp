// Where the daemon lives: the name of its pipe, its base directory and the directory of each volume's
// generation store.
// All read the environment on every call and create nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvex {

inline constexpr std::string_view kProductionPipeName = "\\\\.\\pipe\\norvex-daemon";
inline constexpr std::string_view kTestPipeNamePrefix = "\\\\.\\pipe\\norvex-daemon-test-";

// The production name, or the test name when _MFT_TEST_PIPE_SUFFIX holds 1 to 64 ASCII letters, digits,
// '_' or '-'. Any other value is ignored silently.
std::string daemon_pipe_name();

// The directory of the daemon's stores ("daemon") and log ("logs"): "<LOCALAPPDATA>/norvex", or without
// LOCALAPPDATA the user's own directory (sys/user_directory.hpp), never a name in the shared temporary
// directory that another user could take first.
std::string daemon_base_directory();

// The store directory of one volume, named "<drive>.cache" (the letter as given). In test configuration
// (a non-production pipe name) with _MFT_TEST_CACHE_ROOT set it lies directly in that directory;
// otherwise under <daemon_base_directory>/daemon.
std::filesystem::path daemon_volume_cache_path(char drive);

}  // namespace norvex
