// A scripted NTFS volume for tests: installed in place of the platform's volume backend for its lifetime, it
// serves a table of records through FSCTL_ENUM_USN_DATA as Windows does (from the start number on, in
// record-number order, as exact USN_RECORD_V2 records behind the 8-byte next start number), a change journal
// through FSCTL_QUERY_USN_JOURNAL and FSCTL_READ_USN_JOURNAL (whole records from the start USN on, as many as
// the caller's buffer holds, behind the next USN), and its knobs make it act like a faulty volume or driver.
// It serves one drive letter; other letters do not exist. Counts its open handles.
// Used by one thread at a time, except that a read held at blocked_read_call waits for another thread's
// release_blocked_read().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sys/volume.hpp"
#include "volume/usn_record.hpp"

namespace norvex::testing {

inline constexpr uint32_t kDirectoryAttributes = 0x10;

// How a record is spoiled when it is encoded into a reply. "Past the end" needs the record to lie within
// 64 KiB of its reply's end, as a 16-bit name length reaches no further.
enum class RecordDamage : uint8_t {
    none,
    zero_length,      // RecordLength 0
    length_past_end,  // RecordLength runs past the reply
    name_past_end,    // FileNameLength runs past the reply
    odd_name_length,  // FileNameLength one byte longer than the name
    short_length,     // RecordLength 59
    version_3,        // MajorVersion 3
    name_past_record, // FileNameOffset + FileNameLength one byte past RecordLength, inside the reply
};

struct SyntheticRecord {
    uint64_t number = 0;  // FileReferenceNumber, sequence bits included
    uint64_t parent = 0;
    std::u16string name;
    uint32_t attributes = 0;
    RecordDamage damage = RecordDamage::none;
};

// The records of a scratch tree: the root "." (record 5, its own parent) and everything below it, symbolic
// links left out. Record numbers are handed out against the listing order, so children come before their
// parents in record-number order, as they often do in a real table.
std::vector<SyntheticRecord> records_from_tree(const std::string& root);

// One record of the change journal; its USN is given when it is appended.
struct SyntheticJournalRecord {
    uint64_t number = 0;  // FileReferenceNumber, sequence bits included
    uint64_t parent = 0;
    std::u16string name;
    uint32_t reason = 0;
    uint32_t attributes = 0;
    RecordDamage damage = RecordDamage::none;
    int64_t usn = 0;
};

class SyntheticVolume final : public sys::VolumeBackend {
public:
    SyntheticVolume(char letter, std::vector<SyntheticRecord> records);
    SyntheticVolume(const SyntheticVolume&) = delete;
    SyntheticVolume& operator=(const SyntheticVolume&) = delete;

    // Knobs.
    size_t bytes_per_reply = 0;        // at most this many bytes per reply; 0: as many as the buffer holds
    uint64_t fail_at_call = 0;         // enumeration call number k (from 1) fails with fail_code
    uint32_t fail_code = 0;
    bool end_with_empty_reply = false;  // the table ends with a reply of exactly 8 bytes, not ERROR_HANDLE_EOF
    bool start_never_advances = false;  // every reply hands back the start number it was asked for
    uint32_t information_error = 0;
    uint32_t open_error = 0;
    uint32_t query_error = 0;
    usn::JournalData journal{0x01D2A3B4C5D6E7F8, 0, 123456789, 0, 0, 0, 0};
    std::string file_system_name = "NTFS";
    uint32_t serial_number = 0x1234ABCD;

    // Journal knobs. A read from below journal.lowest_valid_usn fails with ERROR_JOURNAL_ENTRY_DELETED, one
    // naming another journal id than journal.journal_id with ERROR_INVALID_PARAMETER.
    uint64_t read_fail_at_call = 0;  // read call number k (from 1) fails with read_fail_code
    uint32_t read_fail_code = 0;
    size_t read_reply_limit = SIZE_MAX;  // every read reply cut to this many bytes (0 to 7: no whole cursor)
    size_t read_tail_bytes = 0;          // zero bytes after the last record, fewer than a record header
    bool read_never_advances = false;    // every read hands back its start USN as the next USN
    uint64_t blocked_read_call = 0;      // read call number k waits for release_blocked_read()
    // Runs after every control call has been answered, with the code answered: records added here arrive
    // between two calls (during a scan, after a query).
    std::function<void(sys::VolumeControl)> after_call;

    // Appends a record at journal.next_usn and moves journal.next_usn past it, as NTFS hands out USNs.
    int64_t append_journal_record(SyntheticJournalRecord record);
    const std::vector<SyntheticJournalRecord>& journal_records() const { return journal_records_; }
    uint64_t read_calls() const { return read_calls_; }

    // Waits until the blocked read has started; then lets it go on.
    void wait_for_blocked_read();
    void release_blocked_read();

    int open_handles() const { return open_handles_.load(); }
    uint64_t enum_calls() const { return enum_calls_; }

    sys::Win32Result<sys::VolumeInformation> information(char letter) override;
    sys::Win32Result<uint64_t> open(char letter, sys::VolumeAccess access) override;
    void close(uint64_t handle) override;
    sys::Win32Result<size_t> control(uint64_t handle, sys::VolumeControl code, std::span<const char> input,
                                     std::span<char> output) override;

private:
    bool serves(char letter) const;
    sys::Win32Result<size_t> answer_control(sys::VolumeControl code, std::span<const char> input,
                                            std::span<char> output);
    sys::Win32Result<size_t> enum_records(std::span<const char> input, std::span<char> output);
    sys::Win32Result<size_t> read_journal(std::span<const char> input, std::span<char> output);
    void hold_blocked_read();

    char letter_;
    std::vector<SyntheticRecord> records_;  // sorted by record number
    std::atomic<int> open_handles_{0};
    uint64_t enum_calls_ = 0;
    std::vector<SyntheticJournalRecord> journal_records_;  // in USN order
    uint64_t read_calls_ = 0;
    std::mutex block_mutex_;
    std::condition_variable block_changed_;
    bool read_blocked_ = false;
    bool read_released_ = false;
    sys::ScopedVolumeBackend installed_{*this};
};

}  // namespace norvex::testing
