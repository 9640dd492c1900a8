// The change-journal structures of an NTFS volume as the control codes exchange them, little-endian, with
// their readers and writers side by side: the enumeration and the journal parse replies with these, and the
// synthetic volume of the tests and the benchmarks encode them.
//
// USN_RECORD_V2, one record of a reply, 8-byte aligned by its writer:
//   offset size field
//        0    4 RecordLength               whole record, padding included
//        4    2 MajorVersion               2
//        6    2 MinorVersion               0
//        8    8 FileReferenceNumber        low 48 bits: record number; high 16: sequence number
//       16    8 ParentFileReferenceNumber
//       24    8 Usn
//       32    8 TimeStamp
//       40    4 Reason
//       44    4 SourceInfo
//       48    4 SecurityId
//       52    4 FileAttributes             0x10: directory
//       56    2 FileNameLength             bytes
//       58    2 FileNameOffset             from the record's start
//       60    . FileName                   UTF-16LE, not terminated
// A reply of FSCTL_ENUM_USN_DATA or FSCTL_READ_USN_JOURNAL starts with 8 bytes (the next start number or the
// next USN) and the records follow, each where the previous one ends.
//
// MFT_ENUM_DATA_V0 (24 bytes): StartFileReferenceNumber u64 @0, LowUsn i64 @8, HighUsn i64 @16.
// READ_USN_JOURNAL_DATA_V0 (40 bytes): StartUsn i64 @0, ReasonMask u32 @8, ReturnOnlyOnClose u32 @12,
// Timeout u64 @16, BytesToWaitFor u64 @24, UsnJournalID u64 @32.
// USN_JOURNAL_DATA_V0 (56 bytes): UsnJournalID u64 @0, FirstUsn @8, NextUsn @16, LowestValidUsn @24,
// MaxUsn @32 (i64 each), MaximumSize u64 @40, AllocationDelta u64 @48.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/volume.hpp"

namespace norvex::usn {

inline constexpr size_t kRecordHeaderSize = 60;
inline constexpr size_t kReplyPrefixSize = 8;
inline constexpr uint32_t kDirectoryAttribute = 0x10;
inline constexpr uint64_t kRecordNumberMask = 0xFFFFFFFFFFFF;

// Reads a little-endian integer at bytes[at]; the caller has checked that it lies inside.
template <class T>
T load(std::string_view bytes, size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

template <class T>
void store(char* out, T value) {
    std::memcpy(out, &value, sizeof value);
}

// The fields of a record that its writer chooses; the rest follow from the name.
struct RecordFields {
    uint64_t file_reference_number = 0;
    uint64_t parent_file_reference_number = 0;
    int64_t usn = 0;
    int64_t timestamp = 0;
    uint32_t reason = 0;
    uint32_t file_attributes = 0;
};

// The fixed 60 bytes of one USN_RECORD_V2 as stored, nothing checked.
struct RecordHeader {
    uint32_t record_length = 0;
    uint16_t major_version = 0;
    uint16_t minor_version = 0;
    RecordFields fields;
    uint16_t file_name_length = 0;
    uint16_t file_name_offset = 0;
};

// The header of the record at bytes[at], or nothing when fewer than 60 bytes remain there.
std::optional<RecordHeader> read_record_header(std::string_view bytes, size_t at);

// 60 + the name, rounded up to 8 bytes, as Windows lays records out.
size_t encoded_record_size(size_t name_bytes);

// Appends one well-formed record: version 2.0, the UTF-16LE name at offset 60, zero padding.
void append_record(const RecordFields& fields, std::string_view name_utf16le, std::string& out);

struct EnumData {
    uint64_t start_file_reference_number = 0;
    int64_t low_usn = 0;
    int64_t high_usn = 0;
};

std::array<char, sys::kEnumDataSize> encode_enum_data(const EnumData& data);
EnumData decode_enum_data(std::span<const char, sys::kEnumDataSize> bytes);

struct ReadJournalData {
    int64_t start_usn = 0;
    uint32_t reason_mask = 0;
    uint32_t return_only_on_close = 0;
    uint64_t timeout = 0;
    uint64_t bytes_to_wait_for = 0;
    uint64_t journal_id = 0;
};

std::array<char, sys::kReadJournalDataSize> encode_read_journal_data(const ReadJournalData& data);
ReadJournalData decode_read_journal_data(std::span<const char, sys::kReadJournalDataSize> bytes);

// The fields of USN_JOURNAL_DATA_V0 the system reads.
struct JournalData {
    uint64_t journal_id = 0;
    int64_t first_usn = 0;
    int64_t next_usn = 0;
    int64_t lowest_valid_usn = 0;
    int64_t max_usn = 0;
    uint64_t maximum_size = 0;
    uint64_t allocation_delta = 0;
};

std::array<char, sys::kJournalDataSize> encode_journal_data(const JournalData& data);
JournalData decode_journal_data(std::span<const char, sys::kJournalDataSize> bytes);

}  // namespace norvex::usn
