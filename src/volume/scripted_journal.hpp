// The scripted test journal: in test configuration a plain directory stands in for a volume, and its
// "journal" is a directory of JSON batch files that the test writes, one per cursor value:
//   <journal dir>/<n>.json   n the signed decimal USN at which the batch starts
//   {"next_usn": <i64, the cursor after the batch>, "records": [<record>, ...]}
//   record: {"frn": u64, "parent_frn": u64, "name": string, "reason": u32, "is_dir": bool}
// Both objects may also be arrays of their values in that order; other keys are ignored. Tests write a batch
// under a temporary name and rename it into place: a half-written file would read as a broken batch.
//
// Neither routine keeps state; the pending rename map belongs to the caller. read_scripted_journal blocks
// its thread while it polls for at most its wait and one file read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/index.hpp"
#include "volume/journal.hpp"
#include "volume/journal_changes.hpp"

namespace norvex {

// "TESTJOUR" read as a big-endian number.
inline constexpr uint64_t kTestJournalId = 0x544553544A4F5552;

// Once a read holds more changes than this it looks for no further batch.
inline constexpr size_t kScriptedReadChangeLimit = 16'383;

struct TestVolume {
    std::string journal_dir;      // _MFT_TEST_JOURNAL_DIR, unchanged
    std::string volume_identity;  // "NTFS:TEST-" and the pipe suffix, ASCII upper-cased
    bool operator==(const TestVolume&) const = default;
};

struct ScriptedJournalRead {
    std::vector<UsnChange> changes;  // in file order, then record order
    JournalPosition position;        // the cursor after the last batch read, or the starting one
    int64_t lowest_valid_usn = 0;    // always 0
    // Old names whose new name had not arrived when the read ended, dropped from pending; by frn, oldest
    // first. A reader that needs every rename whole fails on them.
    std::vector<JournalRecord> unpaired_old_names;
};

// The test volume of root, when the daemon runs in test configuration (a test pipe suffix, the test cache
// root and journal directory set), root is a directory below a drive root or has no drive letter, and both
// root and the journal directory are real directories, not links. Never fails: any doubt gives nothing.
std::optional<TestVolume> isolated_test_volume(std::string_view root);

// Reads the batch files from the checkpoint's cursor on and turns their records into changes with pending.
// With wait 0 it reads what is there now; otherwise it waits up to wait seconds for a first change (or not at
// all with _MFT_TEST_JOURNAL_IMMEDIATE_IDLE=1). Empties pending into unpaired_old_names when it succeeds; on
// failure the caller keeps its checkpoint.
JournalResult<ScriptedJournalRead> read_scripted_journal(const TestVolume& volume,
                                                         const VolumeIndexCheckpoint& checkpoint, uint64_t wait,
                                                         PendingRenames& pending);

}  // namespace norvex
