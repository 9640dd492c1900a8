// Times the write-ahead log: a persisted batch beside the bare cost of its disk work (the same bytes
// written and synced, plus one state switch: temporary file, sync, rename, directory sync), and a replay
// beside parsing the same payloads as plain JSON, and a restore of a large generation with a long log
// (on the scripted test volume, so no journal is needed). Run it on the disk the log will live on.
//
//   build/bench/wal_bench [directory]     (default: the system's temp dir)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "live/restore.hpp"
#include "live/wal.hpp"
#include "store/store_files.hpp"
#include "support/fail.hpp"
#include "support/test_volume.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace {

using norvex::UsnChange;
using norvex::VolumeIndexCheckpoint;
using norvex::bench::best_of;
using norvex::bench::die_unless;
namespace sys = norvex::sys;

VolumeIndexCheckpoint checkpoint_at(uint64_t usn) {
    return VolumeIndexCheckpoint{"0123456789abcdef", "133700000000000000", std::to_string(usn),
                                 "g-0123456789abcdef", norvex::kIndexFormatVersion};
}

// A batch shaped like a busy journal: mostly creates and metadata changes of short names, a few renames.
std::vector<UsnChange> make_batch(size_t count, uint64_t first_frn) {
    std::vector<UsnChange> changes;
    changes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t frn = first_frn + i;
        const std::string name = "report-" + std::to_string(frn) + ".docx";
        switch (i % 8) {
            case 0: changes.push_back(UsnChange{UsnChange::Rename{frn, 77, norvex::SmallText("~$" + name), 78, norvex::SmallText(name), false}}); break;
            case 1:
            case 2:
            case 3: changes.push_back(UsnChange{UsnChange::Metadata{frn, 77, norvex::SmallText(name), false}}); break;
            default: changes.push_back(UsnChange{UsnChange::Create{frn, 77, norvex::SmallText(name), i % 16 == 4}});
        }
    }
    return changes;
}

// The disk work of one persist without the log's logic: the frame appended and synced, then a state
// file of the same size written, synced and renamed into place with a directory sync.
void bare_persist(const std::string& dir, sys::File& log, uint64_t& log_len, std::string_view frame,
                  std::string_view state) {
    die_unless(log.seek(log_len), "seek");
    die_unless(log.write_all(frame), "write");
    die_unless(log.sync(), "sync");
    log_len += frame.size();
    const std::string temp = sys::join_path(dir, "bare-state.tmp");
    auto file = sys::File::create(temp);
    die_unless(file, "create");
    die_unless(file->write_all(state), "write state");
    die_unless(file->sync(), "sync state");
    die_unless(file->close(), "close state");
    die_unless(sys::publish_rename(temp, sys::join_path(dir, "bare-state.json")), "rename");
}

double median(std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

void time_persist(const std::string& dir, size_t changes_per_batch, double target_ms) {
    constexpr int kRuns = 21;
    const std::string generation = "g-0123456789abcdef";
    const std::string store = sys::join_path(dir, "store-" + std::to_string(changes_per_batch));
    die_unless(norvex::reset_wal(store, generation, checkpoint_at(1)), "reset");
    const auto batch = make_batch(changes_per_batch, 1'000'000);
    const std::string payload(*norvex::serialize_wal_record(batch, checkpoint_at(2)));
    const std::string frame = std::string(12, '\0') + payload;
    const std::string bare_dir = sys::join_path(dir, "bare-" + std::to_string(changes_per_batch));
    die_unless(sys::create_directories(bare_dir), "mkdir");
    auto log = sys::File::open_read_write(sys::join_path(bare_dir, "bare.wal"));
    die_unless(log, "open");
    uint64_t log_len = 0;

    // Alternating the two keeps other work on the disk from favouring either.
    std::vector<double> persist_times;
    std::vector<double> bare_times;
    for (uint64_t usn = 1; usn <= kRuns; ++usn) {
        auto start = norvex::bench::Clock::now();
        die_unless(norvex::persist_change_batch(store, generation, checkpoint_at(usn), batch, checkpoint_at(usn + 1)),
                   "persist");
        persist_times.push_back(norvex::bench::ms_since(start));
        const std::string state(sys::read_file(sys::join_path(store, norvex::kWalStateFileName)).value());
        start = norvex::bench::Clock::now();
        bare_persist(bare_dir, *log, log_len, frame, state);
        bare_times.push_back(norvex::bench::ms_since(start));
    }
    const double persist_ms = median(persist_times);
    const double bare_ms = median(bare_times);
    std::printf("persist %5zu changes  %7.3f ms   bare write+sync and state switch %7.3f ms   overhead %6.3f ms "
                "(target within %.0f ms)  payload %zu bytes\n",
                changes_per_batch, persist_ms, bare_ms, persist_ms - bare_ms, target_ms, payload.size());
}

void time_replay(const std::string& dir) {
    constexpr size_t kBatches = 50;
    constexpr size_t kChangesPerBatch = 1000;
    const std::string store = sys::join_path(dir, "store-replay");
    const std::string generation = "g-0123456789abcdef";
    die_unless(norvex::reset_wal(store, generation, checkpoint_at(1)), "reset");
    std::vector<std::string> payloads;
    for (size_t b = 0; b < kBatches; ++b) {
        const auto batch = make_batch(kChangesPerBatch, 1'000'000 + b * kChangesPerBatch);
        die_unless(norvex::persist_change_batch(store, generation, checkpoint_at(b + 1), batch, checkpoint_at(b + 2)),
                   "persist");
        payloads.emplace_back(*norvex::serialize_wal_record(batch, checkpoint_at(b + 2)));
    }
    uint64_t bytes = 0;
    for (const auto& p : payloads) bytes += 12 + p.size();

    size_t replayed = 0;
    const double replay_ms = best_of(5, [&] {
        auto r = norvex::replay_wal(store, generation, checkpoint_at(1));
        die_unless(r, "replay");
        replayed = r->changes.size();
    });
    const double parse_ms = best_of(5, [&] {
        for (const auto& p : payloads) die_unless(norvex::json::parse(p), "parse");
    });
    const auto mb_per_s = [&](double ms) { return static_cast<double>(bytes) / 1e6 / (ms / 1e3); };
    std::printf("replay  %zu changes, %.1f MB  %7.1f ms  %6.1f MB/s   json::parse of the payloads %6.1f MB/s   "
                "ratio %.2f (target at least 0.67)\n",
                replayed, static_cast<double>(bytes) / 1e6, replay_ms, mb_per_s(replay_ms), mb_per_s(parse_ms),
                parse_ms / replay_ms);
}

// A restore of a 1 M-entry generation whose log holds 50 batches of 1,000 creates; the journal has
// nothing new, so the time is the mapping, the replay and the overlay's apply.
void time_restore(const std::string& dir) {
    constexpr uint64_t kEntries = 1'000'000;
    constexpr size_t kBatches = 50;
    constexpr size_t kChangesPerBatch = 1000;
    const norvex::bench::TestVolumeStore volume =
        norvex::bench::make_test_volume_store(dir, "bench", kEntries, "g-restore-bench");
    const auto at = [&](int64_t usn) { return volume.checkpoint(usn, volume.generation_id); };
    for (size_t b = 0; b < kBatches; ++b) {
        std::vector<UsnChange> batch;
        for (size_t i = 0; i < kChangesPerBatch; ++i) {
            const uint64_t frn = (uint64_t{1} << 40) + b * kChangesPerBatch + i;
            batch.push_back(UsnChange{UsnChange::Create{frn, volume.root_frn, norvex::SmallText("new-" + std::to_string(frn) + ".txt"), false}});
        }
        die_unless(norvex::persist_change_batch(volume.store_dir, volume.generation_id, at(static_cast<int64_t>(b)), batch,
                                                at(static_cast<int64_t>(b + 1))),
                   "persist");
    }
    uint64_t pending = 0;
    const double restore_ms = best_of(3, [&] {
        auto restored = norvex::restore_continuous_index(volume.root, 'C');
        if (!restored) {
            std::fprintf(stderr, "restore: %s\n", restored.error().message.c_str());
            std::exit(1);
        }
        pending = restored->pending_changes;
    });
    std::printf("restore %llu entries + %llu logged changes  %7.1f ms   (target under 1000 ms)\n",
                static_cast<unsigned long long>(kEntries), static_cast<unsigned long long>(pending), restore_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    const std::string dir = sys::join_path(base, "norvex-wal-bench-" + std::to_string(sys::current_process_id()));
    die_unless(sys::create_directories(dir), "mkdir");
    time_persist(dir, 1000, 1.0);
    time_persist(dir, 16383, 5.0);
    time_replay(dir);
    time_restore(dir);
    (void)sys::remove_tree(dir);
    return 0;
}
