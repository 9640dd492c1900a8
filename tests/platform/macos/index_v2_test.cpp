/*
 * Builds an index of a temporary tree through build_roots and checks the result when the store is
 * hard to write. One test refuses writes below the store during a forced rebuild, which then
 * either answers from the generation stored earlier or fails with the refusal's own text. The
 * other lets child processes rebuild one shared store while they add files to the tree, and learns
 * from their exit statuses whether results and indexes agree.
 */
#include "platform/macos/index_v2.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "store/generation.hpp"
#include "support/child_process.hpp"
#include "support/refused_writes.hpp"
#include "support/scratch_dir.hpp"
#include "sys/fault.hpp"
#include "volume/index_operation.hpp"

namespace norvex::index_v2 {
namespace {

using testing::refuse_writes_under;
using testing::ScratchDir;

// A fallback needs both a refusal that reads as a permission failure and a generation already
// stored. With either one missing, the build fails and passes the cause on.
TEST(BuildRoots, only_a_permission_failure_falls_back_to_the_stored_generation) {
    const struct {
        const char* name;
        const char* cause;
        bool stored;
        bool falls_back;
    } cases[] = {
        {"permission with a stored generation", "Permission denied (os error 13)", true, true},
        {"read-only text", "写入失败: 只读", true, true},
        {"EIO is no permission error", "Input/output error (os error 5)", true, false},
        {"permission without a stored generation", "Permission denied (os error 13)", false, false},
    };
    ScratchDir tree;
    tree.write("a.txt", "");
    tree.write("sub/b.txt", "");
    for (const auto& c : cases) {
        ScratchDir cache;
        const std::vector<RootStore> roots = {{tree.path(), cache / "idx"}};
        std::string stored_id;
        if (c.stored) {
            auto first = index_v2::build_roots(roots, {}, false);
            ASSERT_TRUE(first) << first.error();
            stored_id = first->per_root[0].second.generation_id;
            tree.write("c.txt", "");  // so the forced rebuild makes another generation
        }
        ::testing::internal::CaptureStderr();
        // Declared outside the hook's block, with a placeholder error, so that writes work again
        // before the result is examined.
        Result<IndexOperationBatch> rebuilt = make_error("not run");
        {
            sys::ScopedFaultHook hook(refuse_writes_under(cache.path(), c.cause));
            rebuilt = index_v2::build_roots(roots, {}, true);
        }
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        // The cases share the tree: if c.txt stayed, the next case's first build would count five
        // entries instead of four.
        std::filesystem::remove(tree / "c.txt");
        if (!c.falls_back) {
            ASSERT_FALSE(rebuilt) << c.name;
            EXPECT_NE(rebuilt.error().find(c.cause), std::string::npos) << c.name << ": " << rebuilt.error();
            EXPECT_EQ(warnings, "") << c.name;
            continue;
        }
        ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error();
        const IndexOperationResult& result = rebuilt->per_root[0].second;
        EXPECT_EQ(result.mode, IndexOperationMode::LoadedCache) << c.name;
        EXPECT_EQ(result.requires_full_rebuild, FullRebuildReason::Permission) << c.name;
        EXPECT_EQ(result.generation_id, stored_id) << c.name;
        // Four is the total from before c.txt was written; an index of the tree being rebuilt
        // would hold five.
        EXPECT_EQ(result.total_count, 4u) << c.name;
        EXPECT_TRUE(warnings.starts_with(std::string(kPermissionFallbackWarning))) << c.name << ": " << warnings;
        EXPECT_NE(warnings.find(c.cause), std::string::npos) << c.name << ": " << warnings;
    }
}

// Several processes rebuilding one store at once, while the tree changes under them: no build fails for
// another's sake, and each result describes the index it hands out.
TEST(BuildRoots, eight_processes_rebuilding_one_store_each_get_the_generation_they_report) {
    constexpr int kProcesses = 8;
    constexpr int kBuilds = 4;
    ScratchDir tree;
    tree.write("a.txt", "");
    ScratchDir cache;
    const std::vector<RootStore> roots = {{tree.path(), cache / "idx"}};
    // A child ends with 1 when a build fails and with 2 when the reported counts differ from its
    // index, so 0 stands for four good builds.
    const std::vector<int> statuses = testing::run_in_children(kProcesses, [&](int process) {
        (void)std::freopen("/dev/null", "w", stdout);  // the walks' progress lines
        for (int build = 0; build < kBuilds; ++build) {
            // Names run from p0-0 to p7-3, so no two builds write the same file.
            tree.write("p" + std::to_string(process) + "-" + std::to_string(build), "");
            auto batch = index_v2::build_roots(roots, {}, true);
            if (!batch) {
                std::fprintf(stderr, "process %d build %d: %s\n", process, build, batch.error().c_str());
                testing::end_child_now(1);
            }
            const IndexOperationResult& result = batch->per_root[0].second;
            const SearchDatabase& index = *batch->volumes[0].database;
            if (result.total_count != index.total_count() || result.file_count != index.file_count() ||
                result.dir_count != index.dir_count())
                testing::end_child_now(2);
        }
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
    // Once the children are done, the store must still hold a generation that loads for this root.
    auto loaded = GenerationStore(cache / "idx").load_latest_mapped(current_compatibility(),
                                                                     VolumeCacheIdentity::make(tree.path(), root_volume_identity(tree.path()), {}));
    ASSERT_TRUE(loaded) << loaded.error();
}

}  // namespace
}  // namespace norvex::index_v2
