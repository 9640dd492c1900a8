/*
 * Builds small daemon states and checks the one status report made from their volumes. Each test
 * passes its volumes through a helper that wraps them in a state and asks for the snapshot, then
 * compares the daemon-wide values with the separate target entries. Those wide values are merged
 * by different rules: some take the highest ranking phase, some the first error, some a sum or the
 * latest time. A poisoned snapshot lock gives an error in place of a report.
 */
#include "daemon/status_snapshot.hpp"

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"

namespace norvex {
namespace {

using testing::volume_with_files;

// The error message starts with the drive letter, so a combined status shows which volume its
// reason came from. The two files in each volume feed the counts checked further down.
SnapshotVolume volume(char letter, SearchFreshnessPhase freshness, bool continuous = false,
                      std::optional<SearchStatusReasonCode> error = std::nullopt) {
    SnapshotVolume v = volume_with_files(std::string(1, letter) + ":\\", letter, {"a", "b"});
    v.freshness_phase = freshness;
    v.continuous = continuous;
    if (error) v.error = VolumeError{std::string(1, letter) + " failed", true, *error};
    return v;
}

// A failed build is recorded as a test failure and an empty status is returned, so the caller can
// go on without reading a missing value.
SearchStatus status_of(std::vector<SnapshotVolume> volumes) {
    auto state = testing::daemon_state_with(std::move(volumes));
    auto status = build_status_snapshot(*state);
    EXPECT_TRUE(status.ok());
    return status.ok() ? *status : SearchStatus{};
}

TEST(StatusSnapshot, combines_the_volumes_into_the_daemon_wide_values) {
    using P = SearchFreshnessPhase;
    using R = SearchStatusReasonCode;
    struct Case {
        std::string name;
        std::vector<SnapshotVolume> volumes;
        SearchLifecycle lifecycle;
        SearchFreshnessMode mode;
        P phase;
        bool needs_elevation;
        std::optional<std::string> reason;
    };
    // One continuous volume is enough for the continuous mode. Among phases, compacting and
    // initializing each outrank watching, catching up outranks initializing, and an error on one
    // volume makes the whole daemon degraded even if that volume's own phase is watching.
    // Elevation is asked for with the permission error but not with the io or journal gap errors,
    // and with two errors the earlier volume in the list gives the reason, here "C failed".
    const Case cases[] = {
        {"healthy and quiet", {volume('C', P::Inactive), volume('D', P::Inactive)}, SearchLifecycle::Ready,
         SearchFreshnessMode::Snapshot, P::Inactive, false, std::nullopt},
        {"watching and compacting", {volume('C', P::Watching, true), volume('D', P::Compacting, true)},
         SearchLifecycle::Ready, SearchFreshnessMode::ContinuousUsn, P::Compacting, false, std::nullopt},
        {"initializing outranks watching", {volume('C', P::Initializing), volume('D', P::Watching, true)},
         SearchLifecycle::Ready, SearchFreshnessMode::ContinuousUsn, P::Initializing, false, std::nullopt},
        {"catching up outranks initializing", {volume('C', P::Initializing), volume('D', P::CatchingUp)},
         SearchLifecycle::Ready, SearchFreshnessMode::Snapshot, P::CatchingUp, false, std::nullopt},
        {"permission error while watching", {volume('C', P::Watching, true), volume('D', P::Watching, false, R::Permission)},
         SearchLifecycle::Degraded, SearchFreshnessMode::ContinuousUsn, P::Degraded, true, "D failed"},
        {"first error in list order", {volume('C', P::Inactive, false, R::Io), volume('D', P::Inactive, false, R::JournalGap)},
         SearchLifecycle::Degraded, SearchFreshnessMode::Snapshot, P::Degraded, false, "C failed"},
    };
    for (const Case& c : cases) {
        const SearchStatus status = status_of(c.volumes);
        EXPECT_EQ(status.lifecycle, c.lifecycle) << c.name;
        EXPECT_EQ(status.freshness.mode, c.mode) << c.name;
        EXPECT_EQ(status.freshness.phase, c.phase) << c.name;
        EXPECT_EQ(status.freshness.needs_elevation, c.needs_elevation) << c.name;
        // The first and third capabilities follow the combined mode, while the second and fourth
        // stay true even for a degraded daemon.
        const bool continuous = c.mode == SearchFreshnessMode::ContinuousUsn;
        EXPECT_EQ(status.capabilities, (SearchCapabilities{continuous, true, continuous, true,
                                                           SearchElevation::RequiredForFastPath}))
            << c.name;
        EXPECT_EQ(status.reason ? std::optional(status.reason->message) : std::nullopt, c.reason) << c.name;
        ASSERT_EQ(status.targets.size(), c.volumes.size()) << c.name;
        // Targets keep the order of the volumes and their own phases: the daemon-wide degraded
        // phase is not copied down to them.
        for (size_t i = 0; i < c.volumes.size(); ++i) {
            EXPECT_EQ(status.targets[i].freshness_phase, c.volumes[i].freshness_phase) << c.name;
            EXPECT_EQ(status.targets[i].reason.has_value(), c.volumes[i].error.has_value()) << c.name;
        }
    }
}

TEST(StatusSnapshot, fills_the_fixed_values_counts_and_each_target) {
    // The lower-case letter shows that the target id is upper-cased to "volume-C" while the root
    // is reported as stored, "c:\".
    SnapshotVolume c = volume('c', SearchFreshnessPhase::Initializing);
    c.live.active_generation_id = "g-0123456789abcdef";
    // The position "0" is a real value and must be reported as such; a volume without a
    // checkpoint, like E below, reports none.
    c.live.checkpoint = VolumeIndexCheckpoint{"NTFS:1", "0000000000000001", "0", "g-0123456789abcdef", 4};
    c.last_observed_change_at_unix_ms = "1700000000100";
    SnapshotVolume d = volume('D', SearchFreshnessPhase::Inactive);
    d.last_observed_change_at_unix_ms = "1700000000999";
    SnapshotVolume e = volume('E', SearchFreshnessPhase::Inactive);
    const SearchStatus status = status_of({c, d, e});

    EXPECT_EQ(status.schema_version, 1u);
    EXPECT_EQ(status.daemon_protocol_version, 2u);
    EXPECT_EQ(status.daemon_instance_id, "d-test");
    EXPECT_EQ(status.platform, SearchPlatform::Win32);
    EXPECT_TRUE(status.daemon_reachable);
    EXPECT_TRUE(status.searchable);
    EXPECT_EQ(status.index_revision, "r-test");
    // Three volumes of two files each make 6.
    EXPECT_EQ(status.counts, (SearchCounts{6, 6, 0}));
    EXPECT_EQ(status.freshness.last_successful_update_at_unix_ms, "1700000000000");
    // The later of the two observed times, D's 999 over C's 100 in the last digits; E has none and
    // does not count.
    EXPECT_EQ(status.freshness.last_observed_change_at_unix_ms, "1700000000999");

    SearchTargetStatus expected_c;
    expected_c.id = "volume-C";
    expected_c.kind = SearchTargetKind::Volume;
    expected_c.root = "c:\\";
    expected_c.searchable = true;
    expected_c.index_revision = c.live.index_revision;
    expected_c.freshness_phase = SearchFreshnessPhase::Initializing;
    expected_c.active_generation_id = "g-0123456789abcdef";
    expected_c.durable_next_usn = "0";
    expected_c.last_successful_update_at_unix_ms = c.last_successful_update_at_unix_ms;
    EXPECT_EQ(status.targets[0], expected_c);
    EXPECT_EQ(status.targets[2].active_generation_id, std::nullopt);
    EXPECT_EQ(status.targets[2].durable_next_usn, std::nullopt);

    // With no observed change on any volume the value is absent, not zero.
    EXPECT_EQ(status_of({e}).freshness.last_observed_change_at_unix_ms, std::nullopt);
}

TEST(StatusSnapshot, a_poisoned_lock_is_the_error_text) {
    auto state = testing::daemon_state_with({});
    // Poisons the lock directly, with no need for a writer that throws.
    state->snapshot.poison();
    auto status = build_status_snapshot(*state);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "daemon 索引状态锁已损坏");
}

}  // namespace
}  // namespace norvex
