/*
 * Derives the daemon's pipe name and directories from the environment, the pipe name also deciding
 * whether a test cache root counts.
 */
#include "protocol/daemon_paths.hpp"

#include <optional>

#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/test_pipe_suffix.hpp"
#include "sys/user_directory.hpp"

namespace norvex {

std::string daemon_pipe_name() {
    std::optional<std::string> suffix = sys::test_pipe_suffix();
    if (!suffix) return std::string(kProductionPipeName);
    return std::string(kTestPipeNamePrefix) + *suffix;
}

std::string daemon_base_directory() {
    if (std::optional<std::string> base = sys::env_var("LOCALAPPDATA")) return sys::join_path(*base, "norvex");
    return sys::user_directory();
}

std::filesystem::path daemon_volume_cache_path(char drive) {
    std::string name = std::string(1, drive) + ".cache";
    // Under the production pipe name the test root is not even read, so setting that variable
    // alone cannot move the real stores.
    if (daemon_pipe_name() != kProductionPipeName) {
        if (std::optional<std::string> test_root = sys::env_var("_MFT_TEST_CACHE_ROOT")) {
            return std::filesystem::path(*test_root) / name;
        }
    }
    return std::filesystem::path(daemon_base_directory()) / "daemon" / name;
}

}  // namespace norvex
