/*
 * Checks the making and checking of directories that belong to one user alone, and a size query
 * that answers only for that user's regular files. Errors are compared by their exact system text,
 * so small helpers pick the code for each platform. Cases that need symbolic links or root are
 * skipped where those are not to be had.
 */
#include "sys/private_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "support/wine.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"
#ifndef _WIN32
#include "support/special_files.hpp"
#endif

namespace norvex::sys {
namespace {

using testing::ScratchDir;

// An ordinary constant, so both sides of each choice are compiled on every platform.
constexpr bool kWindows = kPlatformName == "win32";

// ELOOP and ERROR_CANT_RESOLVE_FILENAME; ENOTDIR and ERROR_DIRECTORY.
std::string link_refused() { return os_error_text(kWindows ? 1921 : ELOOP); }
std::string not_a_directory() { return os_error_text(kWindows ? 267 : ENOTDIR); }

TEST(PrivateDir, creates_a_directory_for_its_owner_alone_and_keeps_one_already_there) {
    ScratchDir dir;
    const std::string fresh = dir / "fresh";
    ASSERT_TRUE(create_private_directory(fresh));
    ASSERT_TRUE(create_private_directory(fresh));
    EXPECT_TRUE(std::filesystem::is_directory(testing::fs_path(fresh)));
    if (!kWindows) {
        EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    }
    EXPECT_TRUE(check_own_directory(fresh));
    // A file in the directory's place is an error, unlike a directory already there. The next
    // check shows that missing parents are not created.
    EXPECT_EQ(create_private_directory(dir.write("file", "x")).error(), not_a_directory());
    EXPECT_FALSE(create_private_directory(dir / "missing/child"));

    // Makes every operation that consults the hook fail until the scope ends, so it has to come
    // after the checks on the real file system.
    ScopedFaultHook hook([](const FaultSite&) { return std::optional<std::string>("denied (os error 13)"); });
    EXPECT_EQ(create_private_directory(dir / "other").error(), "denied (os error 13)");
    EXPECT_EQ(check_own_directory(fresh).error(), "denied (os error 13)");
}

TEST(PrivateDir, refuses_a_link_in_a_directory_s_place_and_sizes_only_regular_files) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine cannot make symbolic links";
    ScratchDir dir;
    const std::string file = dir.write("file", "12345");
    ASSERT_TRUE(create_directories(dir / "real"));
    std::filesystem::create_directory_symlink(testing::fs_path(dir / "real"), testing::fs_path(dir / "link"));
    std::filesystem::create_symlink(testing::fs_path(file), testing::fs_path(dir / "file-link"));
    EXPECT_EQ(create_private_directory(dir / "link").error(), link_refused());
    EXPECT_EQ(check_own_directory(dir / "link").error(), link_refused());

    // An empty size is an answer, not an error: the link leads to a five-byte file but is not
    // followed.
    const std::pair<std::string, std::optional<uint64_t>> sizes[] = {
        {file, 5}, {dir / "file-link", std::nullopt}, {dir / "real", std::nullopt}, {dir / "missing", std::nullopt}};
    for (const auto& [path, size] : sizes) {
        auto own = own_regular_file_size(path);
        ASSERT_TRUE(own) << path << ": " << own.error();
        EXPECT_EQ(*own, size) << path;
    }
}

#ifndef _WIN32
TEST(PrivateDir, refuses_what_another_user_owns) {
    if (!testing::running_as_root()) GTEST_SKIP() << "only root can give a file away";
    ScratchDir dir;
    ASSERT_TRUE(create_directories(dir / "theirs"));
    const std::string file = dir.write("their-file", "12345");
    ASSERT_TRUE(testing::give_to_user(dir / "theirs", 65534));
    ASSERT_TRUE(testing::give_to_user(file, 65534));
    // Root could use this directory all the same, so the refusal comes from comparing owners and
    // not from access rights.
    EXPECT_EQ(create_private_directory(dir / "theirs").error(), os_error_text(EPERM));
    EXPECT_EQ(check_own_directory(dir / "theirs").error(), os_error_text(EPERM));
    EXPECT_EQ(own_regular_file_size(file).value(), std::nullopt);
}
#endif

}  // namespace
}  // namespace norvex::sys
