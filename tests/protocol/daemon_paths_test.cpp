/*
 * Checks how environment variables choose the daemon's pipe name and the cache file of a drive.
 * One test suffix governs both: only when it is well formed do the test pipe name and the test
 * cache root apply, and otherwise the production values are used without an error.
 */
#include "protocol/daemon_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"
#include "sys/user_directory.hpp"

namespace norvex {
namespace {

using test::ScopedEnv;

TEST(DaemonPipeName, takes_only_a_well_formed_test_suffix) {
    const std::string production = "\\\\.\\pipe\\norvex-daemon";
    const std::string test_prefix = "\\\\.\\pipe\\norvex-daemon-test-";
    // The accepted suffixes consist of ASCII letters, digits, '_' and '-', and 64 characters is
    // the last length that passes. An empty, longer or otherwise spelled suffix yields the
    // production name instead of a cleaned-up one.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, production},
        {"abc", test_prefix + "abc"},
        {"Run_42-B", test_prefix + "Run_42-B"},
        {std::string(64, 'z'), test_prefix + std::string(64, 'z')},
        {"", production},
        {std::string(65, 'z'), production},
        {"a b", production},
        {"a/b", production},
        {"a\\b", production},
        {"a.b", production},
        {"caf\xC3\xA9", production},
        {"\xFF", production},
    };
    for (const auto& [suffix, name] : cases) {
        ScopedEnv env;
        env.set("_MFT_TEST_PIPE_SUFFIX", suffix);
        EXPECT_EQ(daemon_pipe_name(), name) << suffix.value_or("<unset>");
    }
}

TEST(DaemonVolumeCachePath, chooses_the_store_directory) {
    // The directory is chosen in steps: the test cache root if the suffix is valid and the root is
    // set, then LOCALAPPDATA, then the user's directory. The drive letter goes into the file name
    // as given, so 'c' makes c.cache.
    struct Case {
        const char* what;
        std::optional<std::string> suffix, cache_root, local_app_data, tmpdir;
        char drive;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"production ignores the test cache root", std::nullopt, "/t/cache", "/data/local", "/x", 'C',
         "/data/local/norvex/daemon/C.cache"},
        {"invalid suffix counts as production", "bad suffix", "/t/cache", "/data/local", "/x", 'C',
         "/data/local/norvex/daemon/C.cache"},
        {"test configuration uses the test cache root", "s1", "/t/cache", "/data/local", "/x", 'D', "/t/cache/D.cache"},
        {"test configuration without a cache root", "s1", std::nullopt, "/data/local", "/x", 'D',
         "/data/local/norvex/daemon/D.cache"},
        {"no LOCALAPPDATA falls back to the user's directory, whatever TMPDIR says", std::nullopt, std::nullopt,
         std::nullopt, "/var/tmp/t", 'c', sys::join_path(sys::user_directory(), "daemon/c.cache")},
        {"no TMPDIR either", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 'C',
         sys::join_path(sys::user_directory(), "daemon/C.cache")},
        {"a trailing separator is not doubled", "s1", "/t/cache/", std::nullopt, std::nullopt, 'E', "/t/cache/E.cache"},
    };
    // Windows joins with '\\', and its user directory lies in the system's temporary directory, not TMPDIR.
    const bool windows = sys::kPlatformName == "win32";
    for (const Case& c : cases) {
        // On Windows this skips the last three rows, the one with the trailing separator included.
        if (windows && !c.local_app_data) continue;
        ScopedEnv env;
        env.set("_MFT_TEST_PIPE_SUFFIX", c.suffix);
        env.set("_MFT_TEST_CACHE_ROOT", c.cache_root);
        env.set("LOCALAPPDATA", c.local_app_data);
        env.set("TMPDIR", c.tmpdir);
        // Compared as paths, not as text, because on Windows '/' and '\\' both separate path
        // elements and the expected values are written with '/'.
        EXPECT_EQ(daemon_volume_cache_path(c.drive), std::filesystem::path(c.path)) << c.what;
    }
}

}  // namespace
}  // namespace norvex
