/*
 * Checks how a journal failure becomes a volume error and how such an error is stored in the
 * shared snapshot. The conversion keeps the text and chooses the code, while storing finds the
 * volume by root under the snapshot lock and also updates its freshness.
 */
#include "daemon/volume_errors.hpp"

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"

namespace norvex {
namespace {

using testing::volume_with_files;

TEST(VolumeErrors, journal_error_reason_takes_the_code_from_the_kind_alone) {
    // Two kinds change their name on the way: an unsupported file system is reported as Io, and an
    // incompatible cache as an invalid checkpoint, which is a code that leads to a rebuild.
    const std::pair<JournalErrorKind, SearchStatusReasonCode> cases[] = {
        {JournalErrorKind::JournalGap, SearchStatusReasonCode::JournalGap},
        {JournalErrorKind::VolumeChanged, SearchStatusReasonCode::VolumeChanged},
        {JournalErrorKind::UnsupportedFs, SearchStatusReasonCode::Io},
        {JournalErrorKind::Permission, SearchStatusReasonCode::Permission},
        {JournalErrorKind::CacheIncompatible, SearchStatusReasonCode::CheckpointInvalid},
    };
    for (const auto& [kind, code] : cases) {
        // The text would classify otherwise; only the kind counts.
        EXPECT_EQ(journal_error_reason(JournalError::make(kind, "Access is denied 磁盘空间不足")),
                  (VolumeError{"Access is denied 磁盘空间不足", true, code}));
    }
}

TEST(VolumeErrors, set_volume_error_replaces_the_error_of_the_root_found_without_case) {
    auto state = testing::daemon_state_with({volume_with_files("C:\\", 'C', {}), volume_with_files("D:\\", 'D', {})});
    {
        // The inner block releases the write lock before set_volume_error needs it; holding it
        // longer would block this thread on itself.
        WriteGuard snapshot(state->snapshot);
        snapshot->volumes[1].continuous = true;
        snapshot->volumes[1].freshness_phase = SearchFreshnessPhase::Watching;
        snapshot->volumes[1].error = VolumeError{"old", true, SearchStatusReasonCode::Io};
    }
    const VolumeError error{"new", true, SearchStatusReasonCode::Permission};
    set_volume_error(*state, "d:\\", error);
    // An unknown root is ignored: no entry is added and the existing ones stay as they are.
    set_volume_error(*state, "E:\\", VolumeError{"nowhere", true, SearchStatusReasonCode::Io});
    ReadGuard snapshot(state->snapshot);
    EXPECT_EQ(snapshot->volumes[0].error, std::nullopt);
    EXPECT_EQ(snapshot->volumes[0].freshness_phase, SearchFreshnessPhase::Inactive);
    EXPECT_EQ(snapshot->volumes[1].error, error);
    // A volume with an error no longer counts as continuous, so the flag and the phase change
    // along with it.
    EXPECT_FALSE(snapshot->volumes[1].continuous);
    EXPECT_EQ(snapshot->volumes[1].freshness_phase, SearchFreshnessPhase::Degraded);
}

TEST(VolumeErrors, set_volume_error_changes_nothing_under_a_poisoned_lock) {
    auto state = testing::daemon_state_with({volume_with_files("C:\\", 'C', {})});
    state->snapshot.poison();
    set_volume_error(*state, "C:\\", VolumeError{"e", true, SearchStatusReasonCode::Io});
    // The data can still be read through a poisoned lock, which is how the test sees that no error
    // was stored.
    EXPECT_EQ(ReadGuard(state->snapshot)->volumes[0].error, std::nullopt);
}

}  // namespace
}  // namespace norvex
