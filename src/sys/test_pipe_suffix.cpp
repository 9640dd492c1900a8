/*
 * Reads one environment variable and applies the same validity test for two purposes.
 * test_pipe_suffix turns an invalid value into nothing, while check_test_pipe_suffix reports it as
 * an error when another test variable is present.
 */
#include "sys/test_pipe_suffix.hpp"

#include <algorithm>

#include "sys/process.hpp"

namespace norvex::sys {
namespace {

constexpr size_t kMaxTestSuffixLen = 64;
constexpr const char* kSuffixVariable = "_MFT_TEST_PIPE_SUFFIX";

// Plain ASCII ranges keep the answer independent of the locale.
bool is_test_suffix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_valid_test_pipe_suffix(std::string_view suffix) {
    return !suffix.empty() && suffix.size() <= kMaxTestSuffixLen &&
           std::all_of(suffix.begin(), suffix.end(), is_test_suffix_char);
}

std::optional<std::string> test_pipe_suffix() {
    std::optional<std::string> suffix = env_var(kSuffixVariable);
    if (!suffix || !is_valid_test_pipe_suffix(*suffix)) return std::nullopt;
    return suffix;
}

Result<void> check_test_pipe_suffix() {
    const std::optional<std::string> suffix = env_var(kSuffixVariable);
    // An absent variable passes, but one present with an empty text counts as invalid and goes on
    // to the loop.
    if (!suffix || is_valid_test_pipe_suffix(*suffix)) return {};
    for (const char* variable : {"_MFT_TEST_CACHE_ROOT", "_MFT_TEST_JOURNAL_DIR"}) {
        // Presence alone counts here; the variable's value is not looked at.
        if (env_var(variable)) {
            return make_error(std::string(variable) + " 已设置，但 _MFT_TEST_PIPE_SUFFIX 无效（需 1 到 64 个 ASCII 字母、数字、'_' 或 " +
                              "'-'）: \"" + *suffix + "\"");
        }
    }
    return {};
}

}  // namespace norvex::sys
