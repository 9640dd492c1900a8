// Times the commits of an incremental journal sync over a stored generation: the file-delta commit of a
// batch of file changes against the full path for the same batch (copy into memory, apply, commit the
// whole generation) and against writing and checksumming the file the delta commit writes; the checkpoint
// commit over a large and a small generation (it writes no index, so its time must not follow the size);
// and the in-memory apply of a batch holding one directory change, which rebuilds the directory paths.
//
//   build/bench/sync_bench [entries] [changes] [directory]
//   (defaults: 1000000, 10000, the system's temp dir)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "live/apply_changes.hpp"
#include "live/file_delta.hpp"
#include "store/file_change_scratch.hpp"
#include "store/generation.hpp"
#include "store/store_files.hpp"
#include "support/fail.hpp"
#include "support/synthetic_tree.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace {

using norvex::bench::best_of;
using norvex::bench::die_unless;
using norvex::bench::or_die;

constexpr int kRuns = 5;
// The base is the newest generation by content time, so that the cleanup after each commit keeps it.
constexpr uint64_t kBaseContentSecs = 4'000'000'000;

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// A batch of file changes over distinct files of db: creates, renames in place, deletes and metadata
// changes, as a day of work on a volume gives them.
std::vector<norvex::UsnChange> file_changes(const norvex::MftDatabase& db, size_t count) {
    std::vector<norvex::UsnChange> changes;
    changes.reserve(count);
    const size_t stride = std::max<size_t>(1, db.files.size() / count);
    uint64_t next_frn = db.files.size() + db.dirs.size() + 1'000'000;
    for (size_t i = 0; i < count; ++i) {
        const norvex::CompactEntry& e = db.files[(i * stride) % db.files.size()];
        const std::string name(db.name(e));
        switch (i % 10) {
            case 0: case 1: case 2: case 3:
                changes.push_back({norvex::UsnChange::Create{next_frn++, e.parent_frn, "new " + std::to_string(i) + ".txt", false}});
                break;
            case 4: case 5: case 6:
                changes.push_back({norvex::UsnChange::Rename{e.frn, e.parent_frn, name, e.parent_frn, "renamed " + name, false}});
                break;
            case 7: case 8: changes.push_back({norvex::UsnChange::Delete{e.frn, e.parent_frn, name, false}}); break;
            default: changes.push_back({norvex::UsnChange::Metadata{e.frn, e.parent_frn, name, false}}); break;
        }
    }
    return changes;
}

struct Bench {
    norvex::GenerationStore store;
    norvex::IndexCompatibility compatibility = norvex::compatibility_for("win32");
    norvex::VolumeCacheIdentity identity = norvex::VolumeCacheIdentity::make("C:\\", "NTFS:bench", {});
    int commits = 0;

    norvex::GenerationMetadata next_metadata(uint64_t content_secs = 1) {
        return {norvex::generation_id("sync", std::to_string(commits++)), compatibility, identity, std::nullopt,
                content_secs, "", 0};
    }

    norvex::LoadedMappedGeneration commit_base(const norvex::MftDatabase& db) {
        die_unless(store.commit_with_fault(db, next_metadata(kBaseContentSecs)), "base commit");
        return or_die(store.load_latest_mapped(compatibility, identity), "base load");
    }

    double checkpoint_ms(const std::string& base_id) {
        return best_of(kRuns, [&] { die_unless(store.commit_checkpoint(base_id, next_metadata()), "checkpoint commit"); });
    }
};

// Writes bytes to path with one sync at the end, as the delta writer does, then checksums the file.
void write_and_checksum(const std::string& path, const std::string& bytes) {
    auto file = or_die(norvex::sys::File::create(path), "create");
    die_unless(file.write_all(bytes), "write");
    die_unless(file.sync(), "sync");
    die_unless(file.close(), "close");
    or_die(norvex::checksum_file(path), "checksum");
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const size_t change_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
    const std::string base_dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
    const std::string dir = norvex::sys::join_path(base_dir, "norvex-sync-bench-" +
                                                                 std::to_string(norvex::sys::current_process_id()));
    norvex::reserve_scratch_for_build();

    auto db = norvex::bench::make_synthetic_database(entries);
    Bench large{norvex::GenerationStore(norvex::sys::join_path(dir, "large"))};
    const norvex::LoadedMappedGeneration base = large.commit_base(*db);
    std::printf("%llu entries (%llu files, %llu dirs), %.1f MB index file, %zu changes\n",
                static_cast<unsigned long long>(db->total_count()), static_cast<unsigned long long>(db->file_count()),
                static_cast<unsigned long long>(db->dir_count()), static_cast<double>(base.metadata.data_len) / 1e6,
                change_count);

    const std::vector<norvex::UsnChange> changes = file_changes(*db, change_count);
    norvex::GenerationMetadata delta;
    const double delta_ms = best_of(kRuns, [&] {
        delta = or_die(norvex::commit_file_delta(large.store, *base.database, changes, large.next_metadata()), "delta commit");
    });
    // The next commits clean the delta generation away.
    const std::string delta_file =
        norvex::sys::join_path(large.store.generation_dir(delta.generation_id), norvex::kIndexFileName);
    const std::string delta_bytes = or_die(norvex::sys::read_file(delta_file), "read delta");
    const double full_ms = best_of(kRuns, [&] {
        auto copy = base.database->to_mft_database(norvex::room_for(changes));
        const norvex::DeltaApplyOutcome applied = norvex::apply_changes(*copy, changes);
        if (applied.unsafe()) std::exit(1);
        die_unless(large.store.commit_with_fault(*copy, large.next_metadata()), "full commit");
    });
    const std::string plain_path = norvex::sys::join_path(dir, "plain.nvxs");
    const double plain_ms = best_of(kRuns, [&] { write_and_checksum(plain_path, delta_bytes); });
    std::printf("file-delta commit     %8.1f ms\n", delta_ms);
    std::printf("full path             %8.1f ms  (delta %.2fx of it; target at most 0.5x: %s)\n", full_ms,
                delta_ms / full_ms, verdict(delta_ms <= 0.5 * full_ms));
    std::printf("write and checksum    %8.1f ms  (delta %.2fx of it; target at most 1.5x: %s)\n", plain_ms,
                delta_ms / plain_ms, verdict(delta_ms <= 1.5 * plain_ms));

    const double large_checkpoint_ms = large.checkpoint_ms(base.metadata.generation_id);
    Bench small{norvex::GenerationStore(norvex::sys::join_path(dir, "small"))};
    const auto small_db = norvex::bench::make_synthetic_database(10'000);
    const std::string small_base = small.commit_base(*small_db).metadata.generation_id;
    const double small_checkpoint_ms = small.checkpoint_ms(small_base);
    std::printf("checkpoint commit     %8.1f ms  (%llu entries; target under 20 ms: %s)\n", large_checkpoint_ms,
                static_cast<unsigned long long>(db->total_count()), verdict(large_checkpoint_ms < 20.0));
    std::printf("checkpoint commit     %8.1f ms  (%llu entries; target under 20 ms: %s)\n", small_checkpoint_ms,
                static_cast<unsigned long long>(small_db->total_count()), verdict(small_checkpoint_ms < 20.0));

    std::vector<norvex::UsnChange> with_dir = changes;
    with_dir.back() = {norvex::UsnChange::Create{db->files.size() + db->dirs.size() + 999'999, db->dirs.front().frn,
                                                 "new folder", true}};
    double apply_ms = 1e300;
    bool rebuilt = false;
    for (int run = 0; run < kRuns; ++run) {
        auto copy = base.database->to_mft_database(norvex::room_for(with_dir));
        const auto start = norvex::bench::Clock::now();
        const norvex::DeltaApplyOutcome applied = norvex::apply_changes(*copy, with_dir);
        apply_ms = std::min(apply_ms, norvex::bench::ms_since(start));
        const auto* done = std::get_if<norvex::DeltaApplyOutcome::Applied>(&applied.value);
        if (!done) std::exit(1);
        rebuilt = done->path_index_rebuilt;
    }
    std::printf("apply, one directory  %8.1f ms  (path index rebuilt: %s; target under 150 ms: %s)\n", apply_ms,
                rebuilt ? "yes" : "no", verdict(rebuilt && apply_ms < 150.0));

    (void)norvex::sys::remove_tree(dir);
    return 0;
}
