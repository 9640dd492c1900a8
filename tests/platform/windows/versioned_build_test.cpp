/*
 * Exercises build_roots with a store on disk: when it rebuilds, when it loads the stored
 * generation, and what checkpoint, generation id and rebuild reason it reports. The tests build
 * the same root again and compare modes and ids, so the order of builds within a test matters.
 * File names from the database are compared where the mode alone wouldn't show whose tree was
 * served. Changes made through the mapped volume move its journal, which lets a new generation be
 * told from a stored one.
 */
#include "platform/windows/versioned_build.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/mapped_ntfs_volume.hpp"
#include "support/refused_writes.hpp"
#include "sys/fault.hpp"
#include "volume/index_operation.hpp"

namespace norvex::windows_addon {
namespace {

// Gives the tests one store path below the scratch directory; the base class is constructed first,
// so scratch is ready when store_base is initialised.
class VersionedBuild : public testing::MappedNtfsVolume {
protected:
    // Builds the whole drive with no exclusions. Repeated calls within a test share store_base, so
    // a later call can find what an earlier one stored; force asks for a rebuild even then.
    Result<backend::IndexOperationBatch> build(bool force = false) {
        return windows_addon::build_roots({{"T:\\", store_base}}, {}, force);
    }

    const std::string store_base = scratch / "cache/idx";
};

// The checkpoint must report the mapped volume's identity and journal id in exactly these texts,
// and the expected generation id is computed from them.
constexpr const char* kIdentity = "NTFS:1234ABCD";
constexpr const char* kJournalId = "01D2A3B4C5D6E7F8";

// The checkpoint is where the journal stood before the scan: a change made while the volume is read lies
// past it, so a sync from there brings it in.
TEST_F(VersionedBuild, a_whole_volume_is_checkpointed_where_its_journal_stood_before_the_scan) {
    // Must be read before the build, because the file created during the scan advances next_usn.
    const int64_t before_scan = volume->journal.next_usn;
    // The hook adds its file after the first enumeration call. The flag lives in the mutable
    // lambda, so further enumeration calls, those of the forced build below included, add nothing
    // more.
    volume->after_call = [this, added = false](sys::VolumeControl code) mutable {
        if (code != sys::VolumeControl::enum_records || added) return;
        added = true;
        create(0x500, 5, u"during-scan.txt");
    };
    auto first = build();
    ASSERT_TRUE(first) << first.error();
    // Without this the checkpoint test could pass for nothing: had the journal stood still, a
    // position taken after the scan would equal the one taken before it.
    ASSERT_GT(volume->journal.next_usn, before_scan);
    const IndexOperationResult& built = first->per_root[0].second;
    EXPECT_EQ(built.mode, IndexOperationMode::FullyRebuilt);
    EXPECT_EQ(built.requires_full_rebuild, std::nullopt);
    ASSERT_TRUE(built.checkpoint);
    EXPECT_EQ(built.checkpoint->volume_identity, kIdentity);
    EXPECT_EQ(built.checkpoint->journal_id, kJournalId);
    EXPECT_EQ(built.checkpoint->next_usn, std::to_string(before_scan));
    // The id follows from the volume identity, the journal id, the journal position and the entry
    // count, so it can be recomputed from the result alone.
    EXPECT_EQ(built.generation_id,
              generation_id(std::string(kIdentity), std::string(kJournalId), std::to_string(before_scan),
                            std::to_string(built.total_count)));
    EXPECT_EQ(built.checkpoint->generation_id, built.generation_id);
    EXPECT_EQ(first->summary.checkpoint, built.checkpoint);

    // The journal has moved since the checkpoint, yet an unforced build still loads the stored
    // generation and keeps the old position.
    auto again = build();
    ASSERT_TRUE(again) << again.error();
    const IndexOperationResult& loaded = again->per_root[0].second;
    EXPECT_EQ(loaded.mode, IndexOperationMode::LoadedCache);
    EXPECT_EQ(loaded.requires_full_rebuild, std::nullopt);
    EXPECT_EQ(loaded.generation_id, built.generation_id);
    EXPECT_EQ(loaded.checkpoint, built.checkpoint);

    auto refreshed = build(true);
    ASSERT_TRUE(refreshed) << refreshed.error();
    const IndexOperationResult& rebuilt = refreshed->per_root[0].second;
    EXPECT_EQ(rebuilt.mode, IndexOperationMode::FullyRebuilt);
    EXPECT_EQ(rebuilt.requires_full_rebuild, FullRebuildReason::CacheIncompatible);
    ASSERT_TRUE(rebuilt.checkpoint);
    // The hook creates nothing during this build, so the journal's present position is also the
    // one from before the scan.
    EXPECT_EQ(rebuilt.checkpoint->next_usn, std::to_string(volume->journal.next_usn));
    EXPECT_NE(rebuilt.generation_id, built.generation_id);
}

// A directory root has no journal: no checkpoint, and a reason on every result, reuse included.
TEST_F(VersionedBuild, a_directory_root_is_unsupported_but_reused) {
    // The same drive as in the other tests, but a root below it, which is enough to lose the
    // checkpoint.
    const std::vector<backend::RootStore> roots = {{"T:\\sub", store_base}};
    auto first = windows_addon::build_roots(roots, {}, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->per_root[0].second.mode, IndexOperationMode::FullyRebuilt);
    EXPECT_EQ(first->per_root[0].second.requires_full_rebuild, FullRebuildReason::UnsupportedFs);
    EXPECT_EQ(first->per_root[0].second.checkpoint, std::nullopt);
    auto again = windows_addon::build_roots(roots, {}, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->per_root[0].second.mode, IndexOperationMode::LoadedCache);
    EXPECT_EQ(again->per_root[0].second.requires_full_rebuild, FullRebuildReason::UnsupportedFs);
    EXPECT_EQ(again->per_root[0].second.generation_id, first->per_root[0].second.generation_id);
}

// The store of one cache path holds what the last build of any root of the drive made: a build of another
// directory rebuilds from its own tree, and a root spelled differently finds its own generation again.
TEST_F(VersionedBuild, one_cache_path_never_serves_a_directory_the_generation_of_another) {
    std::filesystem::create_directories(scratch / "tree/other");
    scratch.write("tree/other/other.txt", "y");
    // The rows run in order against one store: the first two fill it and the last two must find
    // what those left. Were a generation looked up by drive alone, the third row would be served
    // other.txt from the second.
    const struct {
        const char* root;
        IndexOperationMode mode;
        std::vector<std::string> files;
    } builds[] = {
        {"T:\\sub", IndexOperationMode::FullyRebuilt, {"base.txt"}},
        {"T:\\other", IndexOperationMode::FullyRebuilt, {"other.txt"}},
        {"t:/sub/", IndexOperationMode::LoadedCache, {"base.txt"}},
        {"T:\\other\\", IndexOperationMode::LoadedCache, {"other.txt"}},
    };
    for (const auto& b : builds) {
        auto built = windows_addon::build_roots({{b.root, store_base}}, {}, false);
        ASSERT_TRUE(built) << b.root << ": " << built.error();
        EXPECT_EQ(built->per_root[0].second.mode, b.mode) << b.root;
        EXPECT_EQ(testing::live_file_names(*built->volumes[0].database), b.files) << b.root;
    }
}

TEST_F(VersionedBuild, only_a_permission_failure_keeps_serving_the_stored_generation) {
    // The cause is the text of the refused write, and it decides the outcome: "os error 5" and the
    // read-only message count as permission failures, "os error 21" doesn't. Even a permission
    // failure falls back only if a generation is stored.
    const struct {
        const char* name;
        const char* cause;
        bool stored;
        bool falls_back;
    } cases[] = {
        {"permission with a stored generation", "Access is denied. (os error 5)", true, true},
        {"read-only text", "写入失败: 只读", true, true},
        {"no permission error", "The device is not ready. (os error 21)", true, false},
        {"permission without a stored generation", "Access is denied. (os error 5)", false, false},
    };
    for (const auto& c : cases) {
        // The name is built from the two flags, so the first two cases share "cache-sf" while the
        // others get "cache-sx" and "cache-nx". The last case needs a path where nothing was ever
        // stored.
        const std::string base = scratch / (std::string("cache-") + (c.stored ? "s" : "n") + (c.falls_back ? "f" : "x"));
        const std::vector<backend::RootStore> roots = {{"T:\\", base}};
        std::string stored_id;
        if (c.stored) {
            auto first = windows_addon::build_roots(roots, {}, false);
            ASSERT_TRUE(first) << first.error();
            stored_id = first->per_root[0].second.generation_id;
        }
        // Moves the journal on, so a rebuild that went through would get another id; finding
        // stored_id below then proves the old generation was served.
        create(0x600, 5, u"later.txt");
        ::testing::internal::CaptureStderr();
        // Declared outside the block so that the result outlives the hook. The hook has to be gone
        // before the next case, whose first build may need to write.
        Result<backend::IndexOperationBatch> rebuilt = make_error("not run");
        {
            sys::ScopedFaultHook hook(testing::refuse_writes_under(base, c.cause));
            rebuilt = windows_addon::build_roots(roots, {}, true);
        }
        const std::string lines = ::testing::internal::GetCapturedStderr();
        // When nothing is served instead, the error must still carry the cause, and the fallback
        // warning must not appear.
        if (!c.falls_back) {
            ASSERT_FALSE(rebuilt) << c.name;
            EXPECT_NE(rebuilt.error().find(c.cause), std::string::npos) << c.name << ": " << rebuilt.error();
            EXPECT_EQ(lines.find(std::string(kPermissionFallbackWarning)), std::string::npos) << c.name;
            continue;
        }
        ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error();
        const IndexOperationResult& result = rebuilt->per_root[0].second;
        EXPECT_EQ(result.mode, IndexOperationMode::LoadedCache) << c.name;
        EXPECT_EQ(result.requires_full_rebuild, FullRebuildReason::Permission) << c.name;
        EXPECT_EQ(result.generation_id, stored_id) << c.name;
        // The search for the cause starts at the warning, so the cause has to follow it and end
        // its line; the same text printed earlier wouldn't count.
        const size_t warning = lines.find(std::string(kPermissionFallbackWarning));
        ASSERT_NE(warning, std::string::npos) << c.name << ": " << lines;
        EXPECT_NE(lines.find(std::string(c.cause) + "\n", warning), std::string::npos) << c.name << ": " << lines;
    }
}

}  // namespace
}  // namespace norvex::windows_addon
