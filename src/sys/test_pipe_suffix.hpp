// The test pipe suffix (_MFT_TEST_PIPE_SUFFIX): what gives a test's daemon, its clients and the add-ons a
// pipe name of the test's own instead of the production one. Reads the environment on every call;
// stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

// 1 to 64 ASCII letters, digits, '_' or '-'.
bool is_valid_test_pipe_suffix(std::string_view suffix);

// The value of _MFT_TEST_PIPE_SUFFIX when it is a valid suffix; nothing when it is absent or invalid.
std::optional<std::string> test_pipe_suffix();

// Fails when a test variable (_MFT_TEST_CACHE_ROOT, _MFT_TEST_JOURNAL_DIR) is set beside an
// _MFT_TEST_PIPE_SUFFIX that is set but not valid: the invalid suffix falls back to the production name,
// where a test harness would serve, or stop, the user's real daemon. The error names the value.
Result<void> check_test_pipe_suffix();

}  // namespace norvex::sys
