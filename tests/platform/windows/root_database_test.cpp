/*
 * Builds the database for one root of a mapped NTFS volume at T: and tells a master file table
 * scan from a directory walk by the files found, the stderr text and the count of enumeration
 * calls. A whole drive is scanned, a failed scan gives way to the walk with one notice, and a root
 * below the drive is walked at once and silently. The captured stderr is taken back before the
 * result is asserted, so an early return leaves no capture open.
 */
#include "platform/windows/root_database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/mapped_ntfs_volume.hpp"
#include "sys/volume.hpp"

namespace norvex::windows_addon {
namespace {

using RootDatabase = testing::MappedNtfsVolume;

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(RootDatabase, a_whole_volume_is_read_from_its_master_file_table) {
    // Letter case and none, one or two trailing separators all still name the whole drive.
    for (const char* root : {"T:", "t:\\", "T:\\\\"}) {
        ::testing::internal::CaptureStderr();
        auto db = build_root_database(root, {"sub"});
        const std::string lines = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(db) << db.error();
        EXPECT_TRUE(lines.starts_with("[norvex] ✓ MFT 枚举成功: ")) << lines;
        EXPECT_EQ(count_of(lines, "\n"), 1u) << lines;
        // A scan keeps everything on the volume: exclusions are the walk's.
        EXPECT_EQ(testing::live_file_names(*db), std::vector<std::string>{"base.txt"}) << root;
    }
    EXPECT_GT(volume->enum_calls(), 0u);
}

TEST_F(RootDatabase, a_failed_scan_is_told_once_and_the_volume_walked) {
    volume->fail_at_call = 1;
    volume->fail_code = sys::kWin32AccessDenied;
    std::filesystem::create_directories(scratch / "tree/node_modules/pkg");
    scratch.write("tree/node_modules/pkg/index.js", "");
    ::testing::internal::CaptureStderr();
    // The exclusion differs from node_modules on disk only in case, yet the walk must drop
    // index.js and leave base.txt alone.
    auto db = build_root_database("T:\\", {"Node_Modules"});
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(count_of(lines, "[norvex] MFT 不可用 ("), 1u) << lines;
    EXPECT_NE(lines.find(") — 回退到 walk（较慢，建议以管理员身份运行以获得更快的索引速度）\n"), std::string::npos) << lines;
    EXPECT_EQ(testing::live_file_names(*db), std::vector<std::string>{"base.txt"});
}

TEST_F(RootDatabase, a_directory_root_is_walked_without_a_scan) {
    ::testing::internal::CaptureStderr();
    auto db = build_root_database("T:\\sub", {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(testing::live_file_names(*db), std::vector<std::string>{"base.txt"});
    // Zero calls show that base.txt came from the walk and not from a silent scan.
    EXPECT_EQ(volume->enum_calls(), 0u);
}

}  // namespace
}  // namespace norvex::windows_addon
