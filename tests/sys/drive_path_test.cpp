#include "sys/drive_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scratch_dir.hpp"
#include "sys/platform.hpp"

namespace norvex::sys {
namespace {

TEST(DrivePath, drive_c_is_the_host_root_and_a_test_maps_one_more_letter) {
    if (kPlatformName == "win32") GTEST_SKIP() << "on Windows a drive path is its own host path";
    norvex::testing::ScratchDir scratch;
    const std::string t = scratch.path();
    ScopedDriveMapping mapping('t', t);
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"C:\\tmp\\vol", "/tmp/vol"},
        {"c:/tmp/vol/", "/tmp/vol/"},
        {"C:", "/"},
        {"C:\\", "/"},
        {"T:\\", t},
        {"t:\\data\\logs", t + "/data/logs"},
        {"T:data\\", t + "/data/"},
        {"Q:\\x", std::nullopt},
        {"1:\\x", "1:/x"},  // not a drive letter: a relative path
        {"rel\\dir", "rel/dir"},
    };
    for (const auto& [windows, host] : cases) EXPECT_EQ(host_path(windows), host) << windows;
    EXPECT_EQ(drive_letter_of("t:\\x"), 'T');
    EXPECT_EQ(drive_letter_of("\\\\.\\C:"), std::nullopt);
}

}  // namespace
}  // namespace norvex::sys
