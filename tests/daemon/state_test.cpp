/*
 * Checks the daemon's handling of roots, volumes and its snapshot lock without starting a daemon.
 * Root text is normalized and turned into the list of roots to serve, and those roots then serve
 * as keys for finding writer locks and volume entries. The worker job cases build one volume each,
 * hand it over in a list that is changed in place, and compare both the job and the changed
 * volume. The last two tests use threads and exceptions to pin the order in which the lock lets
 * holders in, and when it becomes poisoned.
 */
#include "daemon/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <variant>

#include "daemon/daemon_fixture.hpp"
#include "daemon/roots.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "sys/drive_path.hpp"

namespace norvex {
namespace {

using testing::volume_with_files;

TEST(DaemonRoots, normalize_daemon_root_upper_cases_a_lone_letter_and_turns_slashes) {
    // A lone letter becomes an upper-case drive root, so "c" gives "C:\", while "c:/" already has
    // its colon and just has the slash turned, which leaves "c:\" in lower case. Spaces and tabs
    // around the text are dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"c", "C:\\"},          {" d\t", "D:\\"},       {"c:/", "c:\\"},        {" D:/x ", "D:\\x"},
        {"C:\\data", "C:\\data"}, {"/", "\\"},          {"", ""},
        {"1:\\x", "1:\\x"},     {"cc", "cc"},
#ifndef _WIN32  // a host path reads as drive C's only where drive C is the host root
        {"/tmp/x", "C:\\tmp\\x"},
#endif
    };
    for (const auto& [root, expected] : cases) EXPECT_EQ(normalize_daemon_root(root), expected) << root;
}

TEST(DaemonRoots, select_daemon_roots_prefers_the_test_list_then_every_drive_then_the_argument) {
    const auto every_drive = [] { return std::vector<std::string>{"C:\\", "Q:\\"}; };
    struct Case {
        std::optional<std::string> test_roots;
        std::string root;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {" c ; D:/x ;", "E", {"C:\\", "D:\\x"}},
        {" ; ;  ", "e", {"E:\\"}},
        {std::string("c;\xFF"), "e", {"E:\\"}},
        {std::nullopt, "", {"C:\\", "Q:\\"}},
        {std::nullopt, " \t", {"C:\\", "Q:\\"}},
        {std::nullopt, "/", {"C:\\", "Q:\\"}},
        {std::nullopt, "c:/", {"c:\\"}},
#ifndef _WIN32
        {std::nullopt, "/tmp/x", {"C:\\tmp\\x"}},
#endif
    };
    for (const Case& c : cases)
        EXPECT_EQ(select_daemon_roots(c.test_roots, c.root, every_drive), c.expected) << c.root;
}

TEST(DaemonState, writer_lock_lookup_ignores_ascii_case_and_names_a_missing_root) {
    VolumeWriterLocks locks;
    locks["C:\\"] = std::make_shared<VolumeWriterMutex>();
    locks["D:\\data"] = std::make_shared<VolumeWriterMutex>();
    auto found = volume_writer_lock(locks, "d:\\DATA");
    ASSERT_TRUE(found.ok());
    // Compares the shared pointers, not the roots: writers exclude each other only if they lock
    // the very same mutex.
    EXPECT_EQ(*found, locks["D:\\data"]);
    auto missing = volume_writer_lock(locks, "E:\\");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "daemon 缺少卷 writer lock: E:\\");
}

TEST(DaemonState, find_volume_state_continues_after_its_cursor) {
    std::vector<SnapshotVolume> volumes{volume_with_files("C:\\", 'C', {}), volume_with_files("D:\\", 'D', {}),
                                        volume_with_files("c:\\", 'C', {})};
    auto first = find_volume_state(volumes, volumes.begin(), "c:\\");
    EXPECT_EQ(first - volumes.begin(), 0);
    EXPECT_EQ(find_volume_state(volumes, first + 1, "C:\\") - volumes.begin(), 2);
    EXPECT_EQ(find_volume_state(volumes, volumes.begin(), "E:\\"), volumes.end());
}

TEST(DaemonState, worker_jobs_follow_the_error_code_and_the_root_kind) {
    testing::ScratchDir scratch;
    std::filesystem::create_directories(scratch / "vol");
    std::filesystem::create_directories(scratch / "journal");
    test::ScopedEnv env;
    env.set("_MFT_TEST_PIPE_SUFFIX", "jobs-1");
    env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
    env.set("_MFT_TEST_JOURNAL_DIR", scratch / "journal");
    // Its generation "g-1" is the same id the cases set as the active generation, so checkpoint
    // and live state agree.
    const VolumeIndexCheckpoint checkpoint{"NTFS:1", "0000000000000001", "42", "g-1", 4};

    struct Case {
        std::string name;
        std::string root;
        std::optional<SearchStatusReasonCode> error;
        bool checkpointed;
        bool generation;
        enum { none, continuous, rebuild } job;
    };
    const std::string test_root = testing::on_drive_c(scratch / "vol");
    // Without an error, a continuous job needs a whole drive or a test volume, and both a
    // checkpoint and an active generation; the folder D:\data gets no job. With an error, the code
    // alone decides: a journal gap, a changed volume, an invalid checkpoint or corrupt state asks
    // for a rebuild, and the other codes ask for nothing. The corrupt state row is a folder with
    // neither checkpoint nor generation, which shows that a rebuild depends on none of these.
    const Case cases[] = {
        {"healthy whole volume", "C:\\", std::nullopt, true, true, Case::continuous},
        {"healthy bare letter", "d:", std::nullopt, true, true, Case::continuous},
        {"healthy test volume", test_root, std::nullopt, true, true, Case::continuous},
        {"healthy folder", "D:\\data", std::nullopt, true, true, Case::none},
        {"no active generation", "C:\\", std::nullopt, true, false, Case::none},
        {"no checkpoint", "C:\\", std::nullopt, false, true, Case::none},
        {"permission", "C:\\", SearchStatusReasonCode::Permission, true, true, Case::none},
        {"journal gap", "C:\\", SearchStatusReasonCode::JournalGap, true, true, Case::rebuild},
        {"volume changed", "C:\\", SearchStatusReasonCode::VolumeChanged, true, true, Case::rebuild},
        {"checkpoint invalid", "C:\\", SearchStatusReasonCode::CheckpointInvalid, true, true, Case::rebuild},
        {"corrupt state", "D:\\data", SearchStatusReasonCode::CorruptState, false, false, Case::rebuild},
        {"storage full", "C:\\", SearchStatusReasonCode::StorageFull, true, true, Case::none},
        {"io", "C:\\", SearchStatusReasonCode::Io, true, true, Case::none},
        {"initial build failed", "C:\\", SearchStatusReasonCode::InitialBuildFailed, true, true, Case::none},
        {"unsupported", "C:\\", SearchStatusReasonCode::UnsupportedCapability, true, true, Case::none},
        {"unknown", "C:\\", SearchStatusReasonCode::Unknown, true, true, Case::none},
    };
    for (const Case& c : cases) {
        SnapshotVolume volume = volume_with_files(c.root, c.root[0], {"a"});
        if (c.error) volume.error = VolumeError{"e", true, *c.error};
        if (c.checkpointed) volume.live.checkpoint = checkpoint;
        if (c.generation) volume.live.active_generation_id = "g-1";
        volume.live.pending_changes = 7;
        // Kept from before the call, which may replace the volume's database, so that the cases
        // below can tell an untouched handle from a wrapped one.
        const DatabaseHandle base = volume.database;
        std::vector<SnapshotVolume> volumes{volume};
        const std::vector<VolumeWorkerJob> jobs = prepare_worker_jobs(volumes);
        const SnapshotVolume& after = volumes[0];
        switch (c.job) {
            case Case::none:
                EXPECT_TRUE(jobs.empty()) << c.name;
                EXPECT_EQ(after.database, base) << c.name;
                EXPECT_EQ(after.freshness_phase, SearchFreshnessPhase::Inactive) << c.name;
                break;
            case Case::rebuild:
                ASSERT_EQ(jobs.size(), 1u) << c.name;
                // Has to be an ASSERT, since std::get on the wrong alternative would throw and
                // hide which case failed.
                ASSERT_TRUE(std::holds_alternative<RebuildJob>(jobs[0])) << c.name;
                EXPECT_EQ(std::get<RebuildJob>(jobs[0]).root, c.root);
                break;
            case Case::continuous: {
                ASSERT_EQ(jobs.size(), 1u) << c.name;
                ASSERT_TRUE(std::holds_alternative<ContinuousJob>(jobs[0])) << c.name;
                const ContinuousJob& job = std::get<ContinuousJob>(jobs[0]);
                EXPECT_EQ(job.root, c.root);
                EXPECT_EQ(job.checkpoint, checkpoint);
                EXPECT_EQ(job.live.checkpoint, checkpoint);
                EXPECT_EQ(job.live.active_generation_id, "g-1");
                EXPECT_EQ(job.live.index_revision, after.live.index_revision);
                EXPECT_EQ(job.live.pending_changes, 7u);
                EXPECT_EQ(job.drive_letter, c.root[0]);
                // The job, the live state and the searchable database must all point to one
                // overlay laid over the former database. With separate overlays, changes applied
                // through the job would not show in what the volume serves.
                ASSERT_NE(after.live.overlay, nullptr) << c.name;
                EXPECT_EQ(job.live.overlay, after.live.overlay);
                EXPECT_EQ(after.database, after.live.overlay);
                EXPECT_EQ(after.live.overlay->base(), base);
                // Preparing a job does not yet make the volume continuous; it stays in the
                // initializing phase.
                EXPECT_FALSE(after.continuous);
                EXPECT_EQ(after.freshness_phase, SearchFreshnessPhase::Initializing);
                break;
            }
        }
    }
}

TEST(SnapshotLock, a_waiting_writer_goes_before_readers_that_come_after_it) {
    PoisonableRwLock<std::vector<std::string>> lock;
    // Held so that the writer has to wait. The late reader is started after the writer is counted
    // as waiting, which fixes the order of arrival.
    ReadGuard first_reader(lock);
    std::thread writer([&] { WriteGuard(lock)->push_back("writer"); });
    while (lock.waiting_writers() == 0) std::this_thread::yield();
    std::thread late_reader([&] {
        ReadGuard guard(lock);
        // A reader let in beside the first one would find the vector still empty and fail here.
        EXPECT_EQ(*guard, std::vector<std::string>{"writer"});
    });
    // Must come before the joins: the writer cannot finish while this guard is held, so joining
    // first would hang the test.
    first_reader.release();
    writer.join();
    late_reader.join();
}

TEST(SnapshotLock, a_writer_leaving_by_an_exception_poisons_the_lock_for_good) {
    PoisonableRwLock<int> lock;
    // The temporary guard is gone at the end of the statement, so the next guard on this thread
    // does not wait for it.
    EXPECT_FALSE(ReadGuard(lock).poisoned());
    try {
        // A reader cannot leave the data half changed, so unwinding through its guard leaves the
        // lock unpoisoned.
        ReadGuard guard(lock);
        throw std::runtime_error("reader");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(WriteGuard(lock).poisoned());
    try {
        WriteGuard guard(lock);
        *guard = 1;
        throw std::runtime_error("writer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ReadGuard(lock).poisoned());
    EXPECT_TRUE(WriteGuard(lock).poisoned());
    // Poisoning marks the data but does not undo or block it: a guard can still be taken, and the
    // 1 written before the exception is still there.
    EXPECT_EQ(*ReadGuard(lock), 1);
}

}  // namespace
}  // namespace norvex
