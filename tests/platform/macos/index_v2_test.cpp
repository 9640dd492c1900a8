#include "platform/macos/index_v2.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/generation.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"

namespace norvex::index_v2 {
namespace {

using testing::make_db;
using testing::ScratchDir;

TEST(ContentDigest, follows_names_and_structure_but_not_entry_numbers) {
    const std::string base = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 2, "b.txt", false}}, '/'));
    const std::string renumbered = content_digest(*make_db(
        {{7, 0, "/r", true}, {9, 7, "sub", true}, {8, 7, "a.txt", false}, {5, 9, "b.txt", false}}, '/'));
    const std::string renamed = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 2, "c.txt", false}}, '/'));
    const std::string moved = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 1, "b.txt", false}}, '/'));
    const std::string file_made_dir = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 2, "b.txt", true}}, '/'));
    EXPECT_EQ(base, renumbered);
    EXPECT_NE(base, renamed);
    EXPECT_NE(base, moved);
    EXPECT_NE(base, file_made_dir);
}

// Fails every step that would write into the store, as a store on a read-only medium would.
sys::FaultHook refuse_writes_under(const std::string& dir, const std::string& cause) {
    return [dir, cause](const sys::FaultSite& site) -> std::optional<std::string> {
        const bool writes = site.op == sys::FileOp::create_directories || site.op == sys::FileOp::create ||
                            site.op == sys::FileOp::rename;
        if (writes && site.path.starts_with(dir)) return cause;
        return std::nullopt;
    };
}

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
        Result<IndexOperationBatch> rebuilt = make_error("not run");
        {
            sys::ScopedFaultHook hook(refuse_writes_under(cache.path(), c.cause));
            rebuilt = index_v2::build_roots(roots, {}, true);
        }
        const std::string warnings = ::testing::internal::GetCapturedStderr();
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
        EXPECT_EQ(result.total_count, 4u) << c.name;
        EXPECT_TRUE(warnings.starts_with(std::string(kPermissionFallbackWarning))) << c.name << ": " << warnings;
        EXPECT_NE(warnings.find(c.cause), std::string::npos) << c.name << ": " << warnings;
    }
}

}  // namespace
}  // namespace norvex::index_v2
