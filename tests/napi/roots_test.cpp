#include <gtest/gtest.h>

#include <string>

#include "base/fnv.hpp"
#include "napi/roots.hpp"

namespace norvex::addon {
namespace {

TEST(DriveOfRoot, is_the_upper_case_letter_before_a_colon_else_slash) {
    struct Case {
        std::string root;
        char drive;
    } cases[] = {
        {"c:\\Users", 'C'}, {"D:", 'D'}, {"z:x", 'Z'},   {"/Users/ann", '/'}, {"1:\\x", '/'},
        {"", '/'},          {"c", '/'},  {"\xc3\xa9:", '/'}, {":c", '/'},
    };
    for (const Case& c : cases) EXPECT_EQ(drive_of_root(c.root), c.drive) << c.root;
}

TEST(VolumeCachePath, a_single_root_uses_the_base_itself) {
    EXPECT_EQ(volume_cache_path("/data/idx", "/Users/a", false), "/data/idx");
    EXPECT_EQ(volume_cache_path("/data/idx", "d:\\", false), "/data/idx");
}

TEST(VolumeCachePath, a_whole_drive_among_several_gets_its_letter) {
    for (const char* root : {"C:\\", "c:", "C:/", "C:\\\\", "C:\\ "}) {
        EXPECT_EQ(volume_cache_path("/data/idx", root, true), "/data/idx.volumes/C.cache") << root;
    }
}

// Directories below one drive keep apart: their stored identity names only the drive.
TEST(VolumeCachePath, a_directory_below_a_drive_gets_a_file_named_for_its_text) {
    const std::string a = volume_cache_path("/data/idx", "C:\\a", true);
    EXPECT_EQ(a, "/data/idx.volumes/root-" + fnv1a64_text("C:\\a") + ".cache");
    EXPECT_EQ(volume_cache_path("/data/idx", "C:\\a\\", true), a);
    EXPECT_EQ(volume_cache_path("/data/idx", "C:/a/", true), a);
    EXPECT_NE(volume_cache_path("/data/idx", "D:\\a", true), volume_cache_path("/data/idx", "D:\\b", true));
    EXPECT_EQ(volume_cache_path("/data/idx", "C:\\a", false), "/data/idx");
}

// Roots without a drive letter would all share one name ("/" + ".cache", which even joins to a path
// outside the base); each gets a file of its own inside the base's volumes directory instead.
TEST(VolumeCachePath, any_other_root_among_several_gets_a_file_named_for_its_normalized_text) {
    const std::string first = volume_cache_path("/data/idx", "/Users/a", true);
    EXPECT_EQ(first, "/data/idx.volumes/root-" + fnv1a64_text("/Users/a") + ".cache");
    EXPECT_EQ(volume_cache_path("/data/idx", " /Users/a/ ", true), first);
    EXPECT_NE(volume_cache_path("/data/idx", "/Users/b", true), first);
    EXPECT_EQ(volume_cache_path("/data/idx", "/", true), "/data/idx.volumes/root-" + fnv1a64_text("/") + ".cache");
}

}  // namespace
}  // namespace norvex::addon
