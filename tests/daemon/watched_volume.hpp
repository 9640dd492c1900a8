// Drive T of the tests as a daemon volume: loaded as the daemon loads it (its first build goes through the
// synthetic volume's table), held in a daemon state with its writer lock, ready for a worker. A worker
// started here runs on its own thread until the test stops it; while it runs, only its thread (and the
// volume's after_call hook on it) may touch the synthetic volume, except during a held read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/state.hpp"
#include "daemon/volume_loading.hpp"
#include "daemon/volume_worker.hpp"
#include "daemon_fixture.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/store_files.hpp"
#include "support/mapped_ntfs_volume.hpp"
#include "sys/files.hpp"

namespace norvex::testing {

// The record number of the synthetic tree's root.
inline constexpr uint64_t kTreeRootFrn = 5;

// Runs one worker until stop() or the end of the test.
class RunningWorker {
public:
    RunningWorker(DaemonState& state, VolumeWorkerJob job)
        : thread_([this, &state, job = std::move(job)]() mutable { run_volume_worker(std::move(job), state, stop_); }) {}
    ~RunningWorker() { stop(); }
    RunningWorker(const RunningWorker&) = delete;
    RunningWorker& operator=(const RunningWorker&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    StopFlag stop_{false};
    std::thread thread_;
};

// Waits, without a time limit a healthy worker could reach, until the state's first volume satisfies done.
inline bool eventually(DaemonState& state, const std::function<bool(const SnapshotVolume&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (done(ReadGuard(state.snapshot)->volumes.front())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

inline bool has_file(const SnapshotVolume& volume, std::string_view name) {
    const std::vector<std::string> names = live_file_names(*volume.database);
    return std::find(names.begin(), names.end(), name) != names.end();
}

class WatchedVolume : public MappedNtfsVolume {
protected:
    void SetUp() override {
        MappedNtfsVolume::SetUp();
        auto loaded = load_volume_state(root);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_TRUE(loaded->live.checkpoint.has_value());
        state = daemon_state_with({std::move(*loaded)});
        state->writer_locks[root] = std::make_shared<VolumeWriterMutex>();
    }

    // The volume's continuous job, as the daemon prepares it at start.
    ContinuousJob prepare_job() {
        WriteGuard snapshot(state->snapshot);
        auto job = prepare_continuous_job(snapshot->volumes.front());
        EXPECT_TRUE(job.has_value());
        return std::get<ContinuousJob>(std::move(*job));
    }

    SnapshotVolume current() {
        ReadGuard snapshot(state->snapshot);
        return snapshot->volumes.front();
    }

    bool eventually(const std::function<bool(const SnapshotVolume&)>& done) {
        return testing::eventually(*state, done);
    }

    uint64_t wal_size() {
        const std::string store_dir = GenerationStore(daemon_volume_cache_path('T').string()).dir();
        auto bytes = sys::read_file(sys::join_path(store_dir, kWalFileName));
        return bytes ? bytes->size() : 0;
    }

    const std::string root = "T:\\";
    std::shared_ptr<DaemonState> state;
};

}  // namespace norvex::testing
