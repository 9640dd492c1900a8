#include "platform/windows/index_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/versioned_build.hpp"
#include "store/generation.hpp"
#include "store/store_files.hpp"
#include "sys/platform.hpp"
#include "support/mapped_files_stay.hpp"
#include "support/mapped_ntfs_volume.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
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

    IndexOperationResult build_volume() {
        auto built = build_roots({{"T:\\", store_base}}, {}, false);
        EXPECT_TRUE(built) << built.error();
        if (!built) return {};
        IndexOperationResult result = root_result(*built);
        EXPECT_TRUE(result.checkpoint);
        return result;
    }

    // Another writer of the store commits generation id, a database of kOtherEntries entries, with a
    // checkpoint where the journal stands now.
    void commit_elsewhere(const std::string& id, uint64_t content_secs) {
        const VolumeIndexCheckpoint checkpoint =
            to_checkpoint({kVolumeIdentity, volume->journal.journal_id, volume->journal.next_usn}, id);
        auto db = testing::make_db({{5, 5, ".", true}, {6, 5, "x.txt", false}, {7, 5, "y.txt", false}, {8, 5, "z.txt", false}},
                                   '\\');
        GenerationMetadata metadata;
        metadata.generation_id = id;
        metadata.compatibility = compatibility_for("win32");
        metadata.identity = VolumeCacheIdentity::make("T:\\", kVolumeIdentity, {});
        metadata.checkpoint = checkpoint;
        metadata.content_generated_at_unix_secs = content_secs;
        auto committed = GenerationStore(store_base).commit_with_fault(*db, metadata);
        ASSERT_TRUE(committed) << committed.error();
    }

    // Generations another writer commits, by id and content time.
    using Others = std::vector<std::pair<std::string, uint64_t>>;

    // A sync during which another writer commits the generations given, in order, on this thread, at the
    // first file operation `inside` picks out. That writer's own operations pass untouched.
    IndexOperationResult sync_with_other_writer(const VolumeIndexCheckpoint& from,
                                                const std::function<bool(const sys::FaultSite&)>& inside,
                                                const Others& others) {
        bool done = false;
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            if (done || !inside(site)) return std::nullopt;
            done = true;
            for (const auto& [id, secs] : others) commit_elsewhere(id, secs);
            return std::nullopt;
        });
        IndexOperationResult result = sync(from);
        EXPECT_TRUE(done) << "the other writer never came in";
        return result;
    }

    std::string store_path(std::string_view name) const { return sys::join_path(GenerationStore(store_base).dir(), name); }

    static constexpr const char* kVolumeIdentity = "NTFS:1234ABCD";
    static constexpr uint64_t kOtherEntries = 4;
    std::string store_base = scratch / "cache/idx";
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

// A build of a directory of the drive into the same cache path does not stand in for the volume: the sync
// continues the volume's own generation, which the store still holds.
TEST_F(IndexSync, a_sync_of_the_volume_continues_its_own_generation_past_a_directory_built_since) {
    auto volume_built = build_roots({{"T:\\", store_base}}, {}, false);
    ASSERT_TRUE(volume_built) << volume_built.error();
    const IndexOperationResult base = root_result(*volume_built);
    ASSERT_TRUE(base.checkpoint);
    auto directory_built = build_roots({{"T:\\sub", store_base}}, {}, false);
    ASSERT_TRUE(directory_built) << directory_built.error();
    ASSERT_EQ(root_result(*directory_built).mode, IndexOperationMode::FullyRebuilt);

    const IndexOperationResult synced = sync(*base.checkpoint);
    EXPECT_EQ(synced.mode, IndexOperationMode::IncrementallySynced);
    EXPECT_EQ(synced.requires_full_rebuild, std::nullopt);
    EXPECT_EQ(synced.total_count, base.total_count);
    EXPECT_EQ(synced.generation_id, generation_id(base.generation_id, base.checkpoint->journal_id,
                                                  base.checkpoint->next_usn, std::string("[]")));
}

// A quiet volume's syncs all name one data file, and while the host maps it no cleanup can remove any of
// its names (Windows refuses; the double refuses as Windows does): past a few names a sync copies the file,
// the host maps the copy, and once it lets the old index go the cleanup removes every old name.
TEST_F(IndexSync, quiet_syncs_while_the_host_holds_its_newest_index_keep_the_store_bounded) {
    auto held = build_roots({{"T:\\", store_base}}, {}, false);
    ASSERT_TRUE(held) << held.error();
    std::vector<size_t> counts;
    for (int i = 0; i < 9; ++i) {
        const IndexOperationResult& newest = held->per_root.at(0).second;
        Result<backend::IndexOperationBatch> synced = make_error("not run");
        {
            const testing::MappedFilesStay stay({(generation_dir(newest.generation_id) / std::string(kIndexFileName)).string()});
            synced = sync_root("T:\\", store_base, *newest.checkpoint, {});
        }
        ASSERT_TRUE(synced) << synced.error();
        ASSERT_EQ(root_result(*synced).mode, IndexOperationMode::IncrementallySynced);
        held = std::move(synced);
        counts.push_back(generation_count());
    }
    // At most the four names of the file the host maps, its copy, and the one other generation a cleanup keeps.
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 6u) << ::testing::PrintToString(counts);

    held = make_error("released");
    const GenerationStore store(store_base);
    store.cleanup_old_generations(*store.active_generation_id());
    EXPECT_EQ(generation_count(), 2u);
}

// Between its commit and the load of what it committed another writer commits too, older content or newer,
// and may prune this sync's generation at once: the index handed back is the generation the result names,
// with its own checkpoint. The sync writes a file delta, a data file of its own, which no mapping keeps from
// being pruned. The base's content is made older than anything else, and the other writer's newer
// generations newer, so that which generations a cleanup keeps does not hang on the clock.
TEST_F(IndexSync, a_sync_hands_back_the_generation_it_names_when_another_writer_commits_after_it) {
    const uint64_t future = sys::unix_time_ns() / 1'000'000'000 + 1000;
    const struct {
        const char* what;
        Others others;
        bool own_kept;
    } cases[] = {
        {"one older generation", {{"g-other-1", 1}}, true},
        {"two newer generations, which prune this sync's", {{"g-other-1", future}, {"g-other-2", future + 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_base = scratch / ("cache-" + std::to_string(c.others.size()) + "/idx");
        const IndexOperationResult base = build_volume();
        const std::filesystem::path base_metadata = generation_dir(base.generation_id) / std::string(kMetadataFileName);
        json::Value aged = json::Value::parse(std::ifstream(base_metadata));
        aged["content_generated_at_unix_secs"] = 0;
        std::ofstream(base_metadata) << aged.dump();
        create(0x700 + c.others.size(), 5, u"later-" + std::u16string(1, static_cast<char16_t>(u'0' + c.others.size())));
        const std::string manifest = store_path(kManifestFileName);
        std::string own_id;
        std::string own_data;
        // After this sync's manifest switch (its new manifest names the sync's generation), the first look at
        // the manifest or at the sync's own data file.
        const IndexOperationResult synced = sync_with_other_writer(
            *base.checkpoint,
            [&](const sys::FaultSite& site) {
                if (own_id.empty() && site.op == sys::FileOp::rename && site.path == manifest) {
                    std::ifstream switched{std::filesystem::path(std::string(site.from))};
                    own_id = json::Value::parse(switched)["active_generation_id"].get<std::string>();
                    own_data = sys::join_path(GenerationStore(store_base).generation_dir(own_id), kIndexFileName);
                    return false;
                }
                return !own_id.empty() && (site.path == manifest || site.path == own_data);
            },
            c.others);
        EXPECT_EQ(synced.mode, IndexOperationMode::IncrementallySynced);
        const std::string expected_id = c.own_kept ? own_id : c.others.back().first;
        EXPECT_EQ(synced.generation_id, expected_id);
        ASSERT_TRUE(synced.checkpoint);
        EXPECT_EQ(synced.checkpoint->generation_id, expected_id);
        EXPECT_EQ(synced.total_count, c.own_kept ? base.total_count + 1 : kOtherEntries);
    }
}

// Another writer moves the store on from this sync's base between the sync's first look and its commit, and
// may prune the base too: whatever the sync was to commit, it keeps the base with cache-incompatible, as
// when the base does not hold its checkpoint, and writes nothing.
TEST_F(IndexSync, a_base_another_writer_replaced_before_the_commit_is_kept_as_incompatible) {
    const uint64_t future = sys::unix_time_ns() / 1'000'000'000 + 1000;
    const Others replaced = {{"g-other-1", future}};
    const Others pruned = {{"g-other-1", future}, {"g-other-2", future + 1}};
    const struct {
        const char* what;
        const Others& others;
        std::optional<uint32_t> created;  // the attributes of an entry created; none for an unchanged journal
    } cases[] = {
        {"checkpoint commit, base replaced", replaced, std::nullopt},
        {"checkpoint commit, base pruned", pruned, std::nullopt},
        {"file-delta commit, base replaced", replaced, 0u},
        {"file-delta commit, base pruned", pruned, 0u},
        {"full commit, base replaced", replaced, usn::kDirectoryAttribute},
        {"full commit, base pruned", pruned, usn::kDirectoryAttribute},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_base = scratch / ("cache-" + std::to_string(++n) + "/idx");
        const IndexOperationResult base = build_volume();
        std::u16string name = u"made-";
        name += static_cast<char16_t>(u'0' + n);
        if (c.created)
            volume->append_journal_record(
                {0x900u + n, 5, name, kReasonFileCreate, *c.created, testing::RecordDamage::none, 0});
        const std::string generations = store_path(kGenerationsDirName);
        const IndexOperationResult synced = sync_with_other_writer(
            *base.checkpoint,
            [&](const sys::FaultSite& site) { return site.op == sys::FileOp::create_directories && site.path == generations; },
            c.others);
        EXPECT_EQ(synced.mode, IndexOperationMode::LoadedCache);
        EXPECT_EQ(synced.requires_full_rebuild, FullRebuildReason::CacheIncompatible);
        EXPECT_EQ(synced.generation_id, base.generation_id);
        EXPECT_EQ(synced.checkpoint, base.checkpoint);
        EXPECT_EQ(synced.total_count, base.total_count);
        EXPECT_EQ(GenerationStore(store_base).active_generation_id(), c.others.back().first);
        for (const auto& entry : std::filesystem::directory_iterator(store_path(kGenerationsDirName))) {
            const std::string name = entry.path().filename().string();
            const bool other = std::any_of(c.others.begin(), c.others.end(), [&](const auto& o) { return o.first == name; });
            EXPECT_TRUE(name == base.generation_id || other) << name;
        }
    }
}

}  // namespace
}  // namespace norvex::windows_addon
