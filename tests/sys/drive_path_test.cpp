/*
 * Checks how Windows drive paths map to host paths and which drive letters count as present. On
 * POSIX hosts, C stands for the root, further letters come from a ScopedDriveMapping, and a drive
 * table in the environment replaces them in test configuration. The mask says which letters are
 * mapped, while the roots keep only those whose host path is a directory. Tests that depend on the
 * POSIX rules skip on Windows.
 */
#include "sys/drive_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "sys/platform.hpp"

namespace norvex::sys {
namespace {

TEST(DrivePath, drive_c_is_the_host_root_and_a_test_maps_one_more_letter) {
    if (kPlatformName == "win32") GTEST_SKIP() << "on Windows a drive path is its own host path";
    norvex::testing::ScratchDir scratch;
    const std::string t = scratch.path();
    ScopedDriveMapping mapping('t', t);
    // Letters match in either case and backslashes become slashes. A trailing separator is kept
    // below the root, but "T:\" gives the mapped path with none added. "T:data\" is read from the
    // drive's root, as there is no current directory per drive. A letter without a mapping has no
    // host path.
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

TEST(DrivePath, logical_drive_roots_keeps_the_set_letters_that_are_directories) {
    if (kPlatformName == "win32") GTEST_SKIP() << "drive C of the POSIX table is the host root";
    norvex::testing::ScratchDir scratch;
    // Bit 0 is A, so C is bit 2 (4) and Q is bit 16 (65536).
    const uint32_t c_and_q = (1u << ('C' - 'A')) | (1u << ('Q' - 'A'));
    EXPECT_EQ(logical_drive_roots(c_and_q), std::vector<std::string>{"C:\\"});
    EXPECT_EQ(logical_drive_roots(0), std::vector<std::string>{});
    {
        ScopedDriveMapping mapped('Q', scratch.path());
        EXPECT_EQ(logical_drive_roots(c_and_q), (std::vector<std::string>{"C:\\", "Q:\\"}));
        EXPECT_EQ(logical_drive_roots(1u << ('Q' - 'A')), std::vector<std::string>{"Q:\\"});
        EXPECT_NE(logical_drive_mask() & (1u << ('Q' - 'A')), 0u);
    }
    EXPECT_EQ(logical_drive_mask() & (1u << ('Q' - 'A')), 0u);
}

// Several letters mapped at once, each ended by its own mapping; a mapping to a missing path or to a file
// is a drive whose root is no directory.
TEST(DrivePath, mapped_letters_are_drives_until_their_mapping_ends) {
    norvex::testing::ScratchDir scratch;
    scratch.write("file", "");
    // 0xF shifted by 3 is 0x78, bits 3 to 6 for D, E, F and G.
    const uint32_t d_to_g = 0xFu << ('D' - 'A');
    {
        ScopedDriveMapping d('D', scratch.path());
        ScopedDriveMapping e('E', scratch / "missing");
        ScopedDriveMapping f('F', scratch / "file");
        {
            ScopedDriveMapping g('G', scratch.path());
            EXPECT_EQ(logical_drive_mask() & d_to_g, d_to_g);
        }
        // Ending G clears its bit alone: 0x7 shifted by 3 is 0x38. E and F stay in the mask
        // although neither leads to a directory; only the roots leave them out.
        EXPECT_EQ(logical_drive_mask() & d_to_g, 0x7u << ('D' - 'A'));
        EXPECT_EQ(logical_drive_roots(d_to_g), std::vector<std::string>{"D:\\"});
    }
    EXPECT_EQ(logical_drive_roots(d_to_g), std::vector<std::string>{});
}

// In test configuration the table replaces the POSIX drives, C included; read on every call.
TEST(DrivePath, a_test_drive_table_replaces_the_posix_drives) {
    if (kPlatformName == "win32") GTEST_SKIP() << "Windows has its own drives";
    norvex::testing::ScratchDir scratch;
    std::filesystem::create_directories(scratch / "d");
    test::ScopedEnv env;
    env.set("_MFT_TEST_PIPE_SUFFIX", "drive-table");
    // The lower-case d counts as D, E leads to a missing directory, and junk has no equals sign
    // and is skipped. The mask is thus 0x7 shifted by 2, 0x1C, while the roots are only C and D.
    env.set("_MFT_TEST_DRIVE_MAP", "C=" + scratch.path() + ";d=" + (scratch / "d") + ";E=" + (scratch / "gone") + ";junk");
    const uint32_t c_d_e = 0x7u << ('C' - 'A');
    EXPECT_EQ(logical_drive_mask(), c_d_e);
    EXPECT_EQ(logical_drive_roots(logical_drive_mask()), (std::vector<std::string>{"C:\\", "D:\\"}));
    EXPECT_EQ(host_path("D:\\x"), scratch / "d/x");
    {
        // A scoped mapping takes precedence over the table, even for a letter the table already
        // holds.
        ScopedDriveMapping mapped('C', scratch / "d");
        EXPECT_EQ(host_path("C:\\x"), scratch / "d/x");
    }
    env.set("_MFT_TEST_DRIVE_MAP", "");
    EXPECT_EQ(logical_drive_mask(), 0u);
    // A suffix that is not accepted turns test configuration off, so the table no longer counts
    // and the mask is C alone.
    env.set("_MFT_TEST_PIPE_SUFFIX", "bad suffix");
    EXPECT_EQ(logical_drive_mask(), 1u << ('C' - 'A'));
}

}  // namespace
}  // namespace norvex::sys
