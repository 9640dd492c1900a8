#include "protocol/daemon_paths.hpp"

#include <algorithm>
#include <optional>

#include "sys/process.hpp"

namespace norvex {

namespace {

constexpr size_t kMaxTestSuffixLen = 64;

bool is_test_suffix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_valid_test_suffix(std::string_view suffix) {
    return !suffix.empty() && suffix.size() <= kMaxTestSuffixLen &&
           std::all_of(suffix.begin(), suffix.end(), is_test_suffix_char);
}

}  // namespace

std::string daemon_pipe_name() {
    std::optional<std::string> suffix = sys::env_var("_MFT_TEST_PIPE_SUFFIX");
    if (!suffix || !is_valid_test_suffix(*suffix)) return std::string(kProductionPipeName);
    return std::string(kTestPipeNamePrefix) + *suffix;
}

std::filesystem::path daemon_volume_cache_path(char drive) {
    std::string name = std::string(1, drive) + ".cache";
    if (daemon_pipe_name() != kProductionPipeName) {
        if (std::optional<std::string> test_root = sys::env_var("_MFT_TEST_CACHE_ROOT")) {
            return std::filesystem::path(*test_root) / name;
        }
    }
    std::optional<std::string> base = sys::env_var("LOCALAPPDATA");
    std::filesystem::path root = base ? std::filesystem::path(*base) : std::filesystem::path(sys::temp_directory());
    return root / "norvex" / "daemon" / name;
}

}  // namespace norvex
