// Times how fast the daemon keeps a watched volume current. First, against the running daemon over a real
// tree served as a test volume: the time from a scripted batch file's rename into the journal directory
// to its new name being found over the socket, over 50 batches. Then, in process: a compaction of a
// 1 M-entry generation holding 50,000 logged changes, as the volume worker runs it (commit, log reset,
// load, swap), with the wait of a reader across the swap, which is the swap's hold of the write lock.
// Targets are printed beside the numbers; nothing is asserted.
//
//   build/bench/daemon_live_bench [directory] [entries]     (defaults: the system's temp dir, 1,000,000)
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.hpp"
#include "daemon/compaction.hpp"
#include "daemon/state.hpp"
#include "live/compaction.hpp"
#include "live/restore.hpp"
#include "live/wal.hpp"
#include "protocol/ipc.hpp"
#include "support/fail.hpp"
#include "support/test_volume.hpp"
#include "support/timing.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"
#include "volume/journal_changes.hpp"

namespace {

using norvex::bench::Clock;
using norvex::bench::die_unless;
using norvex::bench::ms_since;
using norvex::bench::percentile;
using norvex::UsnChange;
namespace sys = norvex::sys;

constexpr int kBatches = 50;
constexpr uint64_t kCompactionEntries = 1'000'000;
constexpr size_t kCompactionChanges = 50'000;
constexpr int kCompactions = 3;

std::optional<std::vector<std::string>> roundtrip(norvex::Request request) {
    return norvex::transport::pipe_roundtrip(request.encode(), norvex::transport::kInteractive);
}

bool volume_watching() {
    const auto reply = roundtrip({norvex::Request::StatusV2{}});
    return reply && !reply->empty() && reply->front().find("\"freshnessPhase\":\"watching\"") != std::string::npos;
}

bool daemon_finds(const std::string& name) {
    const auto reply = roundtrip({norvex::Request::Search{name, 1, 'C'}});
    return reply && !reply->empty() && reply->front().starts_with("RESULT ");
}

// One batch that creates `name` below the root (whose number in the walk is 1), at journal position from.
void write_batch(const std::string& journal, int64_t from, const std::string& name, uint64_t frn) {
    const nlohmann::json record = {
        {"frn", frn}, {"parent_frn", 1}, {"name", name}, {"reason", norvex::kReasonFileCreate}, {"is_dir", false}};
    const std::string text = nlohmann::json{{"next_usn", from + 10}, {"records", {record}}}.dump();
    std::ofstream(sys::join_path(journal, "batch.tmp"), std::ios::binary) << text;
}

void time_batch_latency(const std::string& dir, uint64_t entries) {
    const std::string journal = sys::join_path(dir, "journal");
    const std::string root = norvex::bench::make_real_tree_volume(dir, "live-bench", entries);

    const auto start = Clock::now();
    die_unless(sys::spawn_detached(norvex::bench::built_program("quelmar-search"), {"--root", root, "daemon"},
                                   {{"_MFT_DAEMON", "1"}}),
               "daemon start");
    while (!volume_watching()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("daemon watching after %.0f ms\n", ms_since(start));

    // Batches land at random moments of the reader's polling, as real changes do.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_ms(20, 120);
    std::vector<double> latencies;
    for (int b = 0; b < kBatches; ++b) {
        const std::string name = "livebatch" + std::to_string(b) + ".dat";
        const int64_t from = int64_t{b} * 10;
        write_batch(journal, from, name, (uint64_t{1} << 40) + static_cast<uint64_t>(b));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        const auto renamed = Clock::now();
        std::filesystem::rename(sys::join_path(journal, "batch.tmp"), sys::join_path(journal, std::to_string(from) + ".json"));
        while (!daemon_finds(name)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        latencies.push_back(ms_since(renamed));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("batch rename to name found, %d batches: p50 %.1f ms (target under 100)  p95 %.1f ms  max %.1f ms "
                "(target under 1200)\n",
                kBatches, percentile(latencies, 50), percentile(latencies, 95), latencies.back());

    (void)roundtrip({norvex::Request::Stop{}});
}

// A reader that takes the snapshot lock again and again while a compaction runs. The wait of the read that
// first sees the new generation spans the swap's hold of the write lock; the longest wait of any read
// shows what the busy machine adds (the reader preempted while the compaction's commit takes every core).
class ReaderProbe {
public:
    explicit ReaderProbe(norvex::DaemonState& state)
        : prober_([this, &state] {
              std::optional<std::string> seen = norvex::ReadGuard(state.snapshot)->volumes.front().live.active_generation_id;
              while (!done_.load()) {
                  const auto asked = Clock::now();
                  norvex::ReadGuard snapshot(state.snapshot);
                  const double waited = ms_since(asked);
                  longest_ = std::max(longest_, waited);
                  const auto& generation = snapshot->volumes.front().live.active_generation_id;
                  if (generation == seen) continue;
                  seen = generation;
                  across_swap_ = waited;
              }
          }) {}

    struct Waits {
        double across_swap = 0;
        double longest = 0;
    };

    Waits stop() {
        done_.store(true);
        prober_.join();
        return {across_swap_, longest_};
    }

private:
    std::atomic<bool> done_{false};
    double across_swap_ = 0;
    double longest_ = 0;
    std::thread prober_;
};

// A 1 M-entry generation on a test volume, restored into a daemon state with its continuous job; each
// round logs 50,000 creates and applies them, as batches of the worker do, then compacts.
void time_compaction(const std::string& dir) {
    const norvex::bench::TestVolumeStore volume =
        norvex::bench::make_test_volume_store(dir, "compact-bench", kCompactionEntries, "g-compact-bench");
    auto restored = norvex::restore_continuous_index(volume.root, 'C');
    if (!restored) {
        std::fprintf(stderr, "restore: %s\n", restored.error().message.c_str());
        std::exit(1);
    }

    norvex::DaemonState state;
    norvex::ContinuousJob job = [&] {
        norvex::WriteGuard snapshot(state.snapshot);
        snapshot->volumes.push_back(norvex::VolumeState::from_continuous_index(volume.root, 'C', std::move(*restored)));
        return std::get<norvex::ContinuousJob>(*norvex::prepare_continuous_job(snapshot->volumes.front()));
    }();
    norvex::LiveVolume& live = job.live;

    std::vector<double> totals;
    ReaderProbe::Waits waits;
    for (int round = 0; round < kCompactions; ++round) {
        std::vector<UsnChange> batch;
        for (size_t i = 0; i < kCompactionChanges; ++i) {
            const uint64_t frn = (uint64_t{1} << 40) + static_cast<uint64_t>(round) * kCompactionChanges + i;
            batch.push_back(UsnChange{UsnChange::Create{frn, volume.root_frn, norvex::SmallText("new-" + std::to_string(frn) + ".txt"), false}});
        }
        const auto next = volume.checkpoint(std::stoll(live.checkpoint->next_usn) + 1, *live.active_generation_id);
        auto persisted =
            norvex::persist_change_batch(volume.store_dir, *live.active_generation_id, *live.checkpoint, batch, next);
        die_unless(persisted, "persist");
        auto applied = live.overlay->apply_changes(batch);
        die_unless(applied, "apply");
        live.overlay = std::move(*applied);
        live.checkpoint = job.checkpoint = next;
        live.pending_changes += batch.size();
        live.wal_durable_len = *persisted;
        {
            norvex::WriteGuard snapshot(state.snapshot);
            norvex::SnapshotVolume& published = snapshot->volumes.front();
            published.live = live;
            published.database = live.overlay;
        }
        if (!norvex::compaction_due(live, *live.overlay)) {
            std::fprintf(stderr, "compaction: not due after %zu changes\n", batch.size());
            std::exit(1);
        }

        ReaderProbe probe(state);
        const auto start = Clock::now();
        bool compacted = false;
        {
            norvex::VolumeWriterMutex writer;
            const norvex::WriterHold writing(writer);
            compacted = norvex::compact_volume(writing, job, state);
        }
        totals.push_back(ms_since(start));
        const ReaderProbe::Waits round_waits = probe.stop();
        waits.across_swap = std::max(waits.across_swap, round_waits.across_swap);
        waits.longest = std::max(waits.longest, round_waits.longest);
        if (!compacted) {
            std::fprintf(stderr, "compaction failed: %s\n", norvex::ReadGuard(state.snapshot)->volumes.front().error->message.c_str());
            std::exit(1);
        }
    }
    std::sort(totals.begin(), totals.end());
    std::printf("compaction of %llu entries + %zu changes, %d runs: median %.1f ms (target under 1000)\n"
                "reader wait across the swap (write lock held): %.3f ms (target under 1); longest reader wait "
                "meanwhile: %.3f ms\n",
                static_cast<unsigned long long>(kCompactionEntries), kCompactionChanges, kCompactions,
                totals[totals.size() / 2], waits.across_swap, waits.longest);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : sys::temp_directory();
    const uint64_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
    const std::string dir = sys::join_path(base, "norvex-daemon-live-bench-" + std::to_string(sys::current_process_id()));
    time_batch_latency(sys::join_path(dir, "latency"), entries);
    time_compaction(sys::join_path(dir, "compaction"));
    (void)sys::remove_tree(dir);
    return 0;
}
