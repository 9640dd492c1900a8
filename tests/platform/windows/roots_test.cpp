/*
 * Checks how a requested root becomes the list of roots to index, and which roots name a whole
 * drive. A lone slash expands through a bit mask of drive letters, keeping the drives whose root
 * is a directory; other text passes through unchanged. Scoped drive mappings point letters at
 * scratch directories, so the outcome doesn't hang on the machine's own drives.
 */
#include "platform/windows/roots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "sys/drive_path.hpp"

namespace norvex::windows_addon {
namespace {

// Takes an upper-case letter: 'A' gives bit 0 and 'C' gives 1 << 2 = 4. A lower-case 'c' would
// shift by 34, past the width of the type.
constexpr uint32_t bit(char letter) { return uint32_t{1} << (letter - 'A'); }

// Drives C and D are directories, E names a missing path (a card reader without a card) and F a file.
TEST(ResolveIndexRoots, slash_is_every_drive_whose_root_is_a_directory_in_letter_order) {
    testing::ScratchDir scratch;
    std::filesystem::create_directories(scratch / "c");
    std::filesystem::create_directories(scratch / "d");
    scratch.write("file", "");
    // D is mapped before C, so the expected order can't come from the order of mapping.
    sys::ScopedDriveMapping d('D', scratch / "d");
    sys::ScopedDriveMapping c('C', scratch / "c");
    sys::ScopedDriveMapping e('E', scratch / "missing");
    sys::ScopedDriveMapping f('F', scratch / "file");

    auto roots = resolve_index_roots("/", bit('F') | bit('E') | bit('D') | bit('C'));
    ASSERT_TRUE(roots) << roots.error();
    EXPECT_EQ(*roots, (std::vector<std::string>{"C:\\", "D:\\"}));

    // An empty mask and a mask of unusable drives end in the same error, not in an empty list.
    for (uint32_t mask : {uint32_t{0}, bit('E') | bit('F')}) {
        auto none = resolve_index_roots("/", mask);
        ASSERT_FALSE(none) << mask;
        EXPECT_EQ(none.error(), kNoAccessibleVolume);
    }
}

TEST(ResolveIndexRoots, any_other_root_is_the_only_root_as_given) {
    // With mask 0 a lone slash would fail, so success here shows the mask isn't consulted. Padded
    // or doubled slashes aren't the slash form either.
    for (const char* root : {"", "C:", "c:\\", "D:\\data", "\\\\server\\share", "rel\\dir", " / ", "//"}) {
        auto roots = resolve_index_roots(root, 0);
        ASSERT_TRUE(roots) << root;
        EXPECT_EQ(*roots, std::vector<std::string>{root});
    }
}

TEST(MftVolumeLetter, only_a_whole_drive_names_a_volume) {
    // A match is one ASCII letter, a colon and then nothing but separators of either kind; the
    // letter comes back in upper case.
    const std::pair<const char*, std::optional<char>> cases[] = {
        {"C:", 'C'},   {"c:\\", 'C'},          {"D:/", 'D'},  {"E:\\\\", 'E'}, {"z:\\/\\", 'Z'},
        {"", {}},      {"C", {}},              {"/", {}},     {"C:\\Users", {}}, {"\\\\server\\share", {}},
        {"1:\\", {}},  {"\xc3\xa9:\\", {}},    {" C:\\", {}},
    };
    for (const auto& [root, letter] : cases) EXPECT_EQ(mft_volume_letter(root), letter) << root;
}

}  // namespace
}  // namespace norvex::windows_addon
