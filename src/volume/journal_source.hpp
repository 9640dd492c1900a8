// Where one root's changes come from: the change journal of its volume or, for the isolated test volume, the
// scripted test journal. The choice is made once, from the root; everything that reads a root's journal asks
// its source: the position to checkpoint a scan at, the next batch of a watching worker, and the catch-up of
// a restore.
//
// A source is a plain value. Its reads run on the caller's thread and keep nothing between calls but the
// caller's pending renames; a batch or catch-up read blocks its thread for as long as it waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/index.hpp"
#include "volume/journal.hpp"
#include "volume/journal_changes.hpp"
#include "volume/scripted_journal.hpp"

namespace norvex {

// One batch of a watching worker: the changes in journal order, the journal id of the last query and the
// position after the last record read.
struct JournalChangeBatch {
    std::vector<UsnChange> changes;
    uint64_t journal_id = 0;
    int64_t next_usn = 0;
};

// What a catch-up read: the changes and the position after them.
struct JournalCatchUp {
    std::vector<UsnChange> changes;
    JournalPosition position;
    // Old names whose new name was not read, which the scripted journal drops (see ScriptedJournalRead); the
    // volume's journal fails the catch-up on one instead, so from it this is always empty.
    std::vector<JournalRecord> unpaired_old_names;
};

class JournalSource {
public:
    // The scripted journal when root is the isolated test volume, else the journal of root's volume. For a
    // root that is neither a whole volume nor the test volume, reads fail as the volume journal refuses it.
    static JournalSource of(std::string_view root);

    // Whether the root has a journal to follow, and so a store of its own: a whole volume or the test volume.
    bool has_journal() const { return test_.has_value() || whole_volume_; }

    // Whether the root is the isolated test volume, whose journal is the scripted one.
    bool is_test_volume() const { return test_.has_value(); }

    // Where the journal stands now, for a checkpoint taken before a scan: the test volume's start, or the
    // volume's identity, journal id and NextUsn; else the error of the step that failed.
    JournalResult<JournalPosition> position_before_scan() const;

    // A worker's read from `from`. The scripted journal waits up to a second for a batch. The volume's
    // journal reads up to its NextUsn, or, with nothing new, waits up to its read time-out; a read of fewer
    // than 16,384 records is followed, once, by a read of what arrived 75 ms later. The batch ends at the
    // larger of the cursor reached and the last NextUsn queried. Empties pending after a successful read.
    JournalResult<JournalChangeBatch> next_batch(const VolumeIndexCheckpoint& from, PendingRenames& pending) const;

    // What a catch-up of the scripted journal does with an old name whose new name it did not read: report
    // it in unpaired_old_names (the daemon's restore drops it), or refuse the whole catch-up as a journal gap
    // with kUnpairedRenameOld, as the volume's journal always does (a sync that must apply every rename).
    enum class UnpairedOldNames : uint8_t { report, refuse };

    // Reads from `from` up to where the journal stands now, without waiting; records a read returns past
    // that point are included, and the position lies past them.
    JournalResult<JournalCatchUp> catch_up(const VolumeIndexCheckpoint& from,
                                           UnpairedOldNames unpaired = UnpairedOldNames::report) const;

private:
    JournalSource(std::string root, std::optional<TestVolume> test, bool whole_volume)
        : root_(std::move(root)), test_(std::move(test)), whole_volume_(whole_volume) {}

    std::string root_;
    std::optional<TestVolume> test_;
    bool whole_volume_ = false;
};

}  // namespace norvex
