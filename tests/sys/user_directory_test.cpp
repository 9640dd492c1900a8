// Windows keeps the directory in the user's profile; these rules are POSIX's.
#ifndef _WIN32
#include "sys/user_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/special_files.hpp"

namespace norvex::sys {
namespace {

TEST(UserDirectory, does_not_follow_the_variables_of_a_session) {
    testing::ScratchDir scratch;
    const std::string before = user_directory();
    test::ScopedEnv env;
    for (const char* name : {"TMPDIR", "HOME", "TEMP", "TMP", "USER"}) env.set(name, scratch / "elsewhere");
    EXPECT_EQ(user_directory(), before);
}

// A user the password database does not know (so without a home) gets a directory named after the uid in
// the shared temporary directory, and that is where another user could plant something first; the refusal
// says who holds the name, or that it is a link.
TEST(UserDirectory, a_user_without_a_home_gets_a_private_directory_in_tmp_and_no_planted_one) {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
    constexpr uint32_t kHomeless = 65533;
    const std::string expected = "/tmp/norvex-" + std::to_string(kHomeless);
    std::filesystem::remove_all(expected);
    // 0 when made, 1 when refused with `refusal`.
    auto made_as_homeless = [&](const std::string& refusal = {}) {
        return testing::run_in_child([&] {
            if (!testing::become_user(kHomeless)) testing::end_child_now(3);
            if (user_directory() != expected) testing::end_child_now(4);
            auto made = make_user_directory();
            if (made) testing::end_child_now(*made == expected ? 0 : 5);
            testing::end_child_now(made.error() == refusal ? 1 : 6);
        });
    };
    testing::ScratchDir scratch;
    const std::string taken_by_root = expected + " 已被其他用户 (uid 0) 占用";
    std::filesystem::create_directory_symlink(scratch.path(), expected);
    EXPECT_EQ(made_as_homeless(taken_by_root), 1);  // another user's link
    std::filesystem::remove(expected);
    EXPECT_EQ(testing::run_in_child([&] {
                  if (!testing::become_user(kHomeless)) testing::end_child_now(3);
                  std::error_code failed;
                  std::filesystem::create_directory_symlink(scratch.path(), expected, failed);
                  testing::end_child_now(failed ? 1 : 0);
              }),
              0);
    EXPECT_EQ(made_as_homeless(expected + " 是符号链接"), 1);  // its own link
    std::filesystem::remove(expected);
    std::filesystem::create_directory(expected);
    EXPECT_EQ(made_as_homeless(taken_by_root), 1);  // another user's (root's) directory
    ASSERT_TRUE(testing::give_to_user(expected, kHomeless));
    std::filesystem::permissions(expected, std::filesystem::perms::all);
    EXPECT_EQ(made_as_homeless(), 0);  // its own, widened: narrowed again
    EXPECT_EQ(std::filesystem::status(expected).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::remove_all(expected);
    EXPECT_EQ(made_as_homeless(), 0);
    EXPECT_EQ(std::filesystem::status(expected).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::remove_all(expected);
}

}  // namespace
}  // namespace norvex::sys
#endif
