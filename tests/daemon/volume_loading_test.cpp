/*
 * Checks loading of one volume from disk and of the daemon's whole list of roots. The
 * single-volume tests use real directories and caches, so a second load can find what the first
 * one stored. The list test replaces the loader with a recording one, which separates the choice
 * of roots from the work of loading them.
 */
#include "daemon/volume_loading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "daemon/daemon_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "volume/scripted_journal.hpp"

namespace norvex {
namespace {

// Two test volumes on drive C, their caches in a scratch directory of their own.
class DaemonVolumeLoading : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"a", "b", "journal"}) std::filesystem::create_directories(scratch / dir);
        scratch.write("a/report.txt", "x");
        env.set("_MFT_TEST_PIPE_SUFFIX", "loading-1");
        env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
        env.set("_MFT_TEST_JOURNAL_DIR", scratch / "journal");
    }

    // Members are initialized in the order they are declared, so the scratch directory must stay
    // ahead of the roots made from it.
    testing::ScratchDir scratch;
    test::ScopedEnv env;
    const std::string root_a = testing::on_drive_c(scratch / "a");
    const std::string root_b = testing::on_drive_c(scratch / "b");
};

TEST_F(DaemonVolumeLoading, builds_a_test_volume_once_and_restores_it_afterwards) {
    ::testing::internal::CaptureStdout();
    auto built = load_volume_state(root_a);
    auto restored = load_volume_state(root_a);
    ::testing::internal::GetCapturedStdout();
    // Checked after the capture has ended, so that a failure message is not swallowed with the
    // loader's output.
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(built->error, std::nullopt);
    // The same generation and checkpoint in both results are the sign that the second call
    // restored the stored index.
    EXPECT_EQ(restored->live.active_generation_id, built->live.active_generation_id);
    EXPECT_EQ(restored->live.checkpoint, built->live.checkpoint);
    EXPECT_EQ(restored->drive, 'C');
    EXPECT_EQ(restored->root, root_a);
    EXPECT_EQ(restored->database->file_count(), 1u);
}

TEST_F(DaemonVolumeLoading, refuses_a_root_that_does_not_start_with_a_letter) {
    // The root is not trimmed at this level: " c:\" is refused for its leading space, and the
    // error repeats the root unchanged.
    for (const std::string root : {"1:\\x", " c:\\", ""}) {
        auto loaded = load_volume_state(root);
        ASSERT_FALSE(loaded.ok()) << root;
        EXPECT_EQ(loaded.error(), "无效 Windows 卷根: " + root);
    }
}

TEST_F(DaemonVolumeLoading, skips_a_root_that_repeats_an_earlier_one_or_shares_its_store) {
    std::vector<std::string> asked;
    // Records each root before it can fail, so the test sees which roots were tried as well as
    // which were loaded.
    const VolumeLoader loader = [&](const std::string& root) -> Result<SnapshotVolume> {
        asked.push_back(root);
        if (root == "D:\\broken") return make_error("broken");
        return testing::volume_with_files(root, root[0], {});
    };
    const std::vector<std::string> roots{"D:\\broken", "D:\\",    root_a,       root_b,       "c:\\",
                                         "D:\\data",   "d:\\DATA", "D:\\other", "d:/",         "E:\\x"};
    ::testing::internal::CaptureStderr();
    const std::vector<SnapshotVolume> volumes = load_daemon_volumes(roots, loader);
    const std::string err = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> served;
    for (const SnapshotVolume& v : volumes) served.push_back(v.root);
    // D:\ after a failed D:\broken still loads; the second test root and C:\ would write root_a's store.
    EXPECT_EQ(served, (std::vector<std::string>{"D:\\", root_a, "D:\\data", "D:\\other", "E:\\x"}));
    // Differs from the served list by D:\broken alone: a skipped root never reaches the loader,
    // while a failed one does and does not stop the roots after it.
    EXPECT_EQ(asked, (std::vector<std::string>{"D:\\broken", "D:\\", root_a, "D:\\data", "D:\\other", "E:\\x"}));
    for (const std::string& skipped : {root_b, std::string("c:\\"), std::string("d:/")})
        EXPECT_NE(err.find(skipped + " 索引失败: the earlier root "), std::string::npos) << err;
    // A repeated root, matched without regard to case, has its own message, apart from the one for
    // different roots that share a store.
    EXPECT_NE(err.find("d:\\DATA 索引失败: same root as the earlier root D:\\data\n"), std::string::npos) << err;
    EXPECT_NE(err.find("D:\\broken 索引失败: broken\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace norvex
