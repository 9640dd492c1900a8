#include "live/journal_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "live/file_delta.hpp"
#include "store/store_files.hpp"
#include "support/interruption.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "volume/journal.hpp"

namespace norvex {
namespace {

// "/" stands for every drive, not one volume: its checkpoint cannot be continued, and finding that out
// must not read, list or write anything outside the store.
TEST(JournalSync, a_root_that_is_no_volume_keeps_the_stored_generation_and_touches_nothing_else) {
    testing::ScratchDir scratch;
    const GenerationStore store(scratch / "cache");
    const IndexCompatibility compatibility = compatibility_for("win32");
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make("/", "NTFS:1234ABCD", {});
    const std::string id = "g-stored";
    const VolumeIndexCheckpoint checkpoint = to_checkpoint({"NTFS:1234ABCD", 7, 100}, id);
    auto db = testing::make_db({{5, 5, ".", true}, {6, 5, "a.txt", false}}, '\\');
    ASSERT_TRUE(store.commit_with_fault(*db, {id, compatibility, identity, checkpoint, 1, {}, 0}));

    std::vector<std::string> outside;
    auto synced = [&] {
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            if (!site.path.starts_with(scratch.path())) outside.emplace_back(site.path);
            return std::nullopt;
        });
        return sync_journal({"/", &store, compatibility, identity, checkpoint},
                            [](const std::string& line) { ADD_FAILURE() << line; });
    }();
    ASSERT_TRUE(synced) << synced.error();
    const auto* kept = std::get_if<JournalSyncOutcome::Kept>(&synced->value);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->reason, FullRebuildReason::UnsupportedFs);
    EXPECT_EQ(kept->base.metadata.generation_id, id);
    EXPECT_EQ(outside, std::vector<std::string>{});
    EXPECT_EQ(store.active_generation_id(), id);
}

// Both commits of a sync, interrupted at every step by a kill and by a power cut: a load then gives the base or
// the new generation, never the base again once the new one was seen, and the next commit of the same id
// clears whatever the interrupted one left in its temporary directory.
TEST(JournalSync, checkpoint_and_file_delta_commits_interrupted_anywhere_leave_the_old_or_the_new_generation) {
    testing::ScratchDir dir;
    const IndexCompatibility compatibility = compatibility_for("win32");
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make("C:\\", "NTFS:1", {});
    auto metadata = [&](std::string id, uint64_t secs) {
        return GenerationMetadata{std::move(id), compatibility, identity, std::nullopt, secs, {}, 0};
    };
    const GenerationStore prepared(dir / "prepared");
    auto base_db = testing::make_db({{5, 5, ".", true}, {6, 5, "a.txt", false}}, '\\');
    ASSERT_TRUE(prepared.commit_with_fault(*base_db, metadata("g-base", 1)));

    using Commit = std::function<Result<GenerationMetadata>(const GenerationStore&)>;
    const struct {
        const char* what;
        std::string id;
        Commit commit;
    } commits[] = {
        {"checkpoint", "g-checkpoint",
         [&](const GenerationStore& store) { return store.commit_checkpoint("g-base", metadata("g-checkpoint", 1)); }},
        {"file delta", "g-delta",
         [&](const GenerationStore& store) -> Result<GenerationMetadata> {
             auto base = store.load_latest_mapped(compatibility, identity);
             if (!base) return std::move(base).take_error();
             const std::vector<UsnChange> changes = {{UsnChange::Create{7, 5, "b.txt", false}}};
             return commit_file_delta(store, *base->database, changes, metadata("g-delta", 2));
         }},
    };
    const GenerationStore store(dir / "run");
    for (const auto& c : commits) {
        SCOPED_TRACE(c.what);
        bool new_seen = false;
        testing::interrupt_anywhere(
            {dir.path(), store.dir()},
            [&](const testing::Interruption& run) {
                if (run.first()) new_seen = false;
                std::filesystem::remove_all(store.dir());
                std::filesystem::copy(prepared.dir(), store.dir(), std::filesystem::copy_options::recursive);
            },
            [&](int&) { return c.commit(store).ok(); },
            [&](const testing::Interruption& run) {
                SCOPED_TRACE(run.where());
                auto loaded = store.load_latest_mapped(compatibility, identity);
                ASSERT_TRUE(loaded) << loaded.error();
                const std::string& id = loaded->metadata.generation_id;
                EXPECT_TRUE(id == c.id || (id == "g-base" && !new_seen)) << id;
                new_seen = new_seen || id == c.id;
                if (run.finished) {
                    EXPECT_EQ(id, c.id);
                    return;
                }
                auto again = c.commit(store);
                ASSERT_TRUE(again) << again.error();
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store.dir()) / kGenerationsDirName / (c.id + ".tmp")));
                auto reloaded = store.load_latest_mapped(compatibility, identity);
                ASSERT_TRUE(reloaded) << reloaded.error();
                EXPECT_EQ(reloaded->metadata.generation_id, c.id);
            });
    }
}

}  // namespace
}  // namespace norvex
