#include "platform/windows/index_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "platform/windows/versioned_build.hpp"
#include "store/generation.hpp"
#include "store/store_files.hpp"
#include "sys/platform.hpp"
#include "support/mapped_ntfs_volume.hpp"
#include "volume/journal.hpp"
#include "volume/usn_record.hpp"

namespace norvex::windows_addon {
namespace {

// The results looked at are the root's own: a summary's generation id stands for all its roots together
// and names no stored generation.
class IndexSync : public testing::MappedNtfsVolume {
protected:
    static IndexOperationResult root_result(const backend::IndexOperationBatch& batch) {
        EXPECT_EQ(batch.per_root.size(), 1u);
        EXPECT_EQ(batch.volumes.at(0).database->total_count(), batch.summary.total_count);
        return batch.per_root.at(0).second;
    }

    IndexOperationResult sync(const VolumeIndexCheckpoint& from) {
        auto synced = sync_root("T:\\", store_base, from, {});
        EXPECT_TRUE(synced) << synced.error();
        if (!synced) return {};
        return root_result(*synced);
    }

    std::filesystem::path generation_dir(const std::string& id) const {
        return std::filesystem::path(GenerationStore(store_base).dir()) / kGenerationsDirName / id;
    }

    size_t generation_count() const {
        const std::filesystem::directory_iterator dirs(std::filesystem::path(GenerationStore(store_base).dir()) / kGenerationsDirName);
        return static_cast<size_t>(std::distance(std::filesystem::begin(dirs), std::filesystem::end(dirs)));
    }

    const std::string store_base = scratch / "cache/idx";
};

// Each sync continues from the checkpoint the one before returned, and leaves the active generation and one
// other behind. The build takes its checkpoint before the scan, so a journal still empty there gives a
// checkpoint generation; a record appended after the position gives a file delta.
TEST_F(IndexSync, syncs_commit_by_what_changed_and_an_old_checkpoint_is_incompatible) {
    auto built = build_roots({{"T:\\", store_base}}, {}, false);
    ASSERT_TRUE(built) << built.error();
    const IndexOperationResult base = root_result(*built);
    ASSERT_TRUE(volume->journal_records().empty());
    ASSERT_TRUE(base.checkpoint);

    const IndexOperationResult unchanged = sync(*base.checkpoint);
    EXPECT_EQ(unchanged.mode, IndexOperationMode::IncrementallySynced);
    EXPECT_EQ(unchanged.requires_full_rebuild, std::nullopt);
    EXPECT_EQ(unchanged.generation_id, generation_id(base.generation_id, base.checkpoint->journal_id,
                                                     base.checkpoint->next_usn, std::string("[]")));
    EXPECT_EQ(unchanged.checkpoint, to_checkpoint({base.checkpoint->volume_identity, volume->journal.journal_id,
                                                   volume->journal.next_usn},
                                                  unchanged.generation_id));
    EXPECT_EQ(unchanged.content_generated_at_unix_secs, base.content_generated_at_unix_secs);
    EXPECT_EQ(unchanged.total_count, base.total_count);
    const std::string index_file(kIndexFileName);
    EXPECT_TRUE(std::filesystem::equivalent(generation_dir(base.generation_id) / index_file,
                                            generation_dir(unchanged.generation_id) / index_file));
    EXPECT_EQ(generation_count(), 2u);

    create(0x700, 5, u"later.txt");
    const IndexOperationResult files = sync(*unchanged.checkpoint);
    EXPECT_EQ(files.mode, IndexOperationMode::IncrementallySynced);
    EXPECT_EQ(files.file_count, base.file_count + 1);
    EXPECT_EQ(files.dir_count, base.dir_count);
    EXPECT_EQ(files.checkpoint->next_usn, std::to_string(volume->journal.next_usn));
    EXPECT_FALSE(std::filesystem::equivalent(generation_dir(unchanged.generation_id) / index_file,
                                             generation_dir(files.generation_id) / index_file));
    // The base and the checkpoint generation name one file, which the build's index and the sync's own base
    // map: Windows cannot remove the one the cleanup prunes, and keeps it whole until a later cleanup.
    if (sys::kPlatformName == "win32") {
        EXPECT_EQ(generation_count(), 3u);
        for (const std::string& id : {base.generation_id, unchanged.generation_id})
            EXPECT_TRUE(std::filesystem::exists(generation_dir(id) / kMetadataFileName)) << id;
    } else {
        EXPECT_EQ(generation_count(), 2u);
    }
    // Released, the build's index no longer holds the pruned generations: the next cleanup removes them.
    built = make_error("released");

    volume->append_journal_record({0x800, 5, u"made", kReasonFileCreate, usn::kDirectoryAttribute, testing::RecordDamage::none, 0});
    const IndexOperationResult dirs = sync(*files.checkpoint);
    EXPECT_EQ(dirs.mode, IndexOperationMode::IncrementallySynced);
    EXPECT_EQ(dirs.dir_count, base.dir_count + 1);
    EXPECT_EQ(dirs.file_count, files.file_count);
    EXPECT_EQ(generation_count(), 2u);

    const IndexOperationResult stale = sync(*files.checkpoint);
    EXPECT_EQ(stale.mode, IndexOperationMode::LoadedCache);
    EXPECT_EQ(stale.requires_full_rebuild, FullRebuildReason::CacheIncompatible);
    EXPECT_EQ(stale.generation_id, dirs.generation_id);
    EXPECT_EQ(stale.checkpoint, dirs.checkpoint);
}

}  // namespace
}  // namespace norvex::windows_addon
