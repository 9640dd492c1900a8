/*
 * Reads a root's change journal from a live volume or a scripted test volume, a choice
 * JournalSource::of makes once and each public read branches on. On a live volume a checkpoint
 * first passes through open_journal_at, then records are read from its cursor and turned into
 * changes. next_batch may wait for records and gathers a short burst, while catch_up reads what is
 * already there. Results carry the position reached, and the next read must start from it, since a
 * read can run past the end that the query reported.
 */
#include "volume/journal_source.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "base/unicode.hpp"

namespace norvex {
namespace {

// A read of this many records or more is applied at once; a shorter one waits for the rest of its burst.
constexpr size_t kBurstRecordLimit = 16'384;
constexpr auto kBurstWait = std::chrono::milliseconds(75);

// How long a worker's read of the scripted journal waits for a batch, in seconds.
constexpr uint64_t kScriptedBatchWait = 1;

// Reads on from `from` to the journal's NextUsn of `journal`; the cursor reached, which a read may carry
// past NextUsn, is where the records end.
JournalResult<int64_t> read_up_to(sys::VolumeHandle& volume, const usn::JournalData& journal, int64_t from,
                                  std::vector<JournalRecord>& records) {
    auto range = read_journal_range(volume, journal.journal_id, journal.next_usn, from);
    if (!range) return std::move(range).take_error();
    // Appended, not replaced: volume_batch passes the same vector twice when a burst goes on, and
    // pairing of renames depends on journal order.
    records.insert(records.end(), std::make_move_iterator(range->records.begin()),
                   std::make_move_iterator(range->records.end()));
    // With NextUsn 1000 and a last read ending at 1080, 1080 is returned; returning 1000 would
    // make the next read repeat the records in between.
    return std::max(range->cursor, journal.next_usn);
}

JournalResult<JournalPosition> volume_position(std::string_view root) {
    auto letter = whole_volume_drive_letter(root);
    if (!letter) return std::move(letter).take_error();
    auto identity = ntfs_volume_identity(*letter);
    if (!identity) return std::move(identity).take_error();
    auto volume = open_volume(*letter);
    if (!volume) return std::move(volume).take_error();
    auto journal = query_usn_journal(*volume);
    if (!journal) return std::move(journal).take_error();
    // The journal's end is taken without reading a record, so changes made during a scan that
    // starts afterwards lie at or beyond this USN and can be read later.
    return JournalPosition{std::move(*identity), journal->journal_id, journal->next_usn};
}

JournalResult<JournalChangeBatch> volume_batch(std::string_view root, const VolumeIndexCheckpoint& from,
                                               PendingRenames& pending) {
    auto opened = open_journal_at(root, from);
    if (!opened) return std::move(opened).take_error();
    sys::VolumeHandle& volume = opened->volume;
    const usn::JournalData& journal = opened->journal;
    const int64_t cursor = opened->cursor.next_usn;

    JournalChangeBatch batch;
    batch.journal_id = journal.journal_id;
    std::vector<JournalRecord> records;
    // open_journal_at has already checked that the cursor is not past the end, so the else branch
    // means the two are equal: no record is waiting and the read may block.
    if (cursor < journal.next_usn) {
        auto reached = read_up_to(volume, journal, cursor, records);
        if (!reached) return std::move(reached).take_error();
        batch.next_usn = *reached;
    } else {
        auto read = read_usn_journal(volume, journal.journal_id, cursor, 1, 1);
        if (!read) return std::move(read).take_error();
        // An equal USN is accepted, as when nothing arrived. A smaller one would make later reads
        // repeat records, so it fails as a JournalGap, the kind from_message sets.
        if (read->next_usn < cursor) return JournalError::from_message("阻塞读取返回的 USN cursor 倒退");
        records = std::move(read->records);
        batch.next_usn = read->next_usn;
    }

    // An empty batch returns at once, as does one of 16384 records or more; 1 to 16383 records
    // cost a single pause of 75 ms, not repeated however long the burst lasts.
    if (!records.empty() && records.size() < kBurstRecordLimit) {
        std::this_thread::sleep_for(kBurstWait);
        auto again = query_usn_journal(volume);
        if (!again) return std::move(again).take_error();
        // The journal may have been replaced or trimmed during the pause, so the cursor is checked
        // against the fresh query before any further read.
        if (auto valid = validate_cursor_against_journal(batch.journal_id, batch.next_usn, again->journal_id,
                                                         again->lowest_valid_usn, again->next_usn);
            !valid)
            return std::move(valid).take_error();
        batch.journal_id = again->journal_id;
        if (batch.next_usn < again->next_usn) {
            auto reached = read_up_to(volume, *again, batch.next_usn, records);
            if (!reached) return std::move(reached).take_error();
            batch.next_usn = *reached;
        }
    }
    batch.changes = records_to_changes(records, pending);
    pending.clear();
    return batch;
}

JournalResult<JournalCatchUp> volume_catch_up(std::string_view root, const VolumeIndexCheckpoint& from) {
    auto opened = open_journal_at(root, from);
    if (!opened) return std::move(opened).take_error();
    const usn::JournalData& journal = opened->journal;
    auto range = read_journal_range(opened->volume, journal.journal_id, journal.next_usn, opened->cursor.next_usn);
    if (!range) return std::move(range).take_error();
    // These records must pair up by themselves: a leftover old name fails the call, which is why
    // the last member of the result below is empty.
    auto changes = journal_batch_to_changes(range->records);
    if (!changes) return JournalError::from_message(changes.error());
    // A read may return records written after the query; they are among the changes, so the position must
    // lie past them or the next reader would take them a second time.
    const int64_t reached = std::max(range->cursor, journal.next_usn);
    return JournalCatchUp{std::move(*changes),
                          JournalPosition{std::move(opened->volume_identity), journal.journal_id, reached},
                          {}};
}

}  // namespace

JournalSource JournalSource::of(std::string_view root) {
    std::optional<TestVolume> test = isolated_test_volume(root);
    const bool whole_volume = is_whole_volume_root(unicode::trim_white_space(root));
    return JournalSource(std::string(root), std::move(test), whole_volume);
}

JournalResult<JournalPosition> JournalSource::position_before_scan() const {
    if (test_) return JournalPosition{test_->volume_identity, kTestJournalId, 0};
    return volume_position(root_);
}

JournalResult<JournalChangeBatch> JournalSource::next_batch(const VolumeIndexCheckpoint& from,
                                                            PendingRenames& pending) const {
    if (!test_) return volume_batch(root_, from, pending);
    auto read = read_scripted_journal(*test_, from, kScriptedBatchWait, pending);
    if (!read) return std::move(read).take_error();
    return JournalChangeBatch{std::move(read->changes), read->position.journal_id, read->position.next_usn};
}

JournalResult<JournalCatchUp> JournalSource::catch_up(const VolumeIndexCheckpoint& from,
                                                     UnpairedOldNames unpaired) const {
    // The live path does not look at unpaired; it refuses a leftover old name in either case. The
    // scripted read below is given a wait of 0.
    if (!test_) return volume_catch_up(root_, from);
    PendingRenames pending;
    auto read = read_scripted_journal(*test_, from, 0, pending);
    if (!read) return std::move(read).take_error();
    if (unpaired == UnpairedOldNames::refuse && !read->unpaired_old_names.empty())
        return JournalError::from_message(std::string(kUnpairedRenameOld));
    return JournalCatchUp{std::move(read->changes), std::move(read->position), std::move(read->unpaired_old_names)};
}

}  // namespace norvex
