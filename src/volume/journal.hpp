// The change-journal reader of an NTFS volume: the volume's identity, its journal's state, reads of journal
// records from a cursor, and the conversion between a generation's checkpoint and that cursor. Every failure
// is a JournalError whose kind names the recovery (a gap or a changed volume calls for a rebuild, a missing
// right for elevation, an unsupported volume or checkpoint rules the journal out).
//
// Volume calls go through sys/volume.hpp, so the synthetic volume of the tests answers them on any host. The
// layer keeps no state between calls: plain functions, safe on any thread; a VolumeHandle is used by one
// thread at a time and closes when its owner drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/small_text.hpp"
#include "protocol/status.hpp"
#include "store/index.hpp"
#include "sys/volume.hpp"
#include "volume/usn_record.hpp"

namespace norvex {

// One journal read returns at most this much.
inline constexpr size_t kJournalReadBufferSize = size_t{1} << 20;

// The kinds are the full-rebuild reasons, value for value.
using JournalErrorKind = FullRebuildReason;

struct JournalError {
    JournalErrorKind kind = JournalErrorKind::JournalGap;
    std::string message;  // also its display form

    static JournalError make(JournalErrorKind kind, std::string message) { return {kind, std::move(message)}; }
    static JournalError from_message(std::string message) { return {JournalErrorKind::JournalGap, std::move(message)}; }
    bool operator==(const JournalError&) const = default;
};

// A value or a JournalError.
template <class T>
using JournalResult = Result<T, JournalError>;

// One change record, from the volume or from a scripted batch. Numbers read from the volume lose their
// sequence bits.
struct JournalRecord {
    uint64_t frn = 0;
    uint64_t parent_frn = 0;
    SmallText name;  // UTF-8; unpaired surrogates of the volume's UTF-16 read as U+FFFD
    uint32_t reason = 0;
    bool is_dir = false;
    bool operator==(const JournalRecord&) const = default;
};

// The parsed form of a checkpoint.
struct JournalCursor {
    uint64_t journal_id = 0;
    int64_t next_usn = 0;
    bool operator==(const JournalCursor&) const = default;
};

// Where a read ended.
struct JournalPosition {
    std::string volume_identity;
    uint64_t journal_id = 0;
    int64_t next_usn = 0;
    bool operator==(const JournalPosition&) const = default;
};

// What one read returned: the next USN to read from and the records in journal order.
struct JournalBatch {
    int64_t next_usn = 0;
    std::vector<JournalRecord> records;
};

// What read_journal_range read: the records, and the cursor reached, which is the last read's next USN (the
// start when nothing was read). A read may return records past the target, so the cursor, not the target,
// is where these records end and where the next read must start.
struct JournalRange {
    std::vector<JournalRecord> records;
    int64_t cursor = 0;
};

// The upper-case drive letter of a root that begins with a letter and ':' (C:\Users gives C).
JournalResult<char> parse_drive_letter(std::string_view root);

// As parse_drive_letter, for a root naming the whole volume: nothing but '\' and '/' after the colon.
JournalResult<char> whole_volume_drive_letter(std::string_view root);

// A root, already trimmed, written as a whole drive: a letter, ':' and at most one '\' or '/' ("C:",
// "c:/"; not "C:\data").
bool is_whole_volume_root(std::string_view trimmed_root);

// How a journal failure reads in a volume's status.
SearchStatusReasonCode status_reason_for(JournalErrorKind kind);

// "<FILE SYSTEM NAME>:<serial as 8 upper-case hex digits>", as NTFS:000000FF.
JournalResult<std::string> read_volume_identity(char letter);

// read_volume_identity, refused unless it begins with "NTFS:".
JournalResult<std::string> ntfs_volume_identity(char letter);

JournalResult<void> ensure_same_volume_identity(std::string_view stored, std::string_view live);

// The volume of a drive letter, opened for reading its journal.
JournalResult<sys::VolumeHandle> open_volume(char letter);

// "<step>: <OS error text>"; Permission for ERROR_ACCESS_DENIED, else UnsupportedFs.
JournalError io_error_with_path(std::string_view step, uint32_t code);

// The whole USN_JOURNAL_DATA_V0 record of the volume.
JournalResult<usn::JournalData> query_usn_journal(sys::VolumeHandle& volume);

// The records of one read reply, its 8-byte next USN included. A tail shorter than a record header is
// ignored; any malformed record fails the whole reply.
JournalResult<JournalBatch> parse_journal_reply(std::string_view reply);

// One read of every reason from start_usn, into a fresh 1 MiB buffer.
JournalResult<JournalBatch> read_usn_journal(sys::VolumeHandle& volume, uint64_t journal_id, int64_t start_usn,
                                             uint64_t timeout, uint64_t byte_threshold);

// Reads without waiting from start_usn until the cursor reaches target_usn; every read must advance.
JournalResult<JournalRange> read_journal_range(sys::VolumeHandle& volume, uint64_t journal_id, int64_t target_usn,
                                               int64_t start_usn);

// The cursor must belong to the live journal and lie in [lowest_valid_usn, next_usn].
JournalResult<void> validate_cursor_against_journal(uint64_t cursor_journal_id, int64_t cursor_usn,
                                                    uint64_t live_journal_id, int64_t lowest_valid_usn,
                                                    int64_t next_usn);

// The format version is checked first, then the journal id (hexadecimal) and the next USN (decimal).
JournalResult<JournalCursor> parse_checkpoint_cursor(const VolumeIndexCheckpoint& checkpoint);

// The journal id as a checkpoint and a generation id write it: 16 upper-case hexadecimal digits.
std::string journal_id_text(uint64_t journal_id);

VolumeIndexCheckpoint to_checkpoint(const JournalPosition& position, std::string_view generation_id);

// A whole-volume root's journal opened to continue from a checkpoint: the checkpoint's cursor, checked
// against the live volume identity and the live journal.
struct OpenedJournal {
    JournalCursor cursor;
    std::string volume_identity;
    sys::VolumeHandle volume;
    usn::JournalData journal;
};

// Parses the cursor, refuses a root that is not a whole NTFS volume or another volume than the
// checkpoint's, opens the volume, queries its journal and validates the cursor against it.
JournalResult<OpenedJournal> open_journal_at(std::string_view root, const VolumeIndexCheckpoint& checkpoint);

// The identity of a whole-volume root with no exclude rules, or the message of the step that failed.
Result<VolumeCacheIdentity> cache_identity_for_volume(std::string_view root);

}  // namespace norvex
