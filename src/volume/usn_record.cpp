/*
 * Converts change-journal records and control-code parameter blocks between packed bytes and plain
 * structs, copying each field at a fixed offset. Reading a record is the one step that can fail,
 * since its bytes come from a reply of varying length; the parameter blocks have their size in
 * their type and are decoded without a check. Each encoder and its decoder must use the same
 * offsets and integer widths, because no tag in the bytes would reveal a mismatch.
 */
#include "volume/usn_record.hpp"

namespace norvex::usn {

namespace {

// Typed as 16 bits because store writes as many bytes as its argument has.
constexpr uint16_t kMajorVersion = 2;

std::string_view view(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

// Testing at first keeps the subtraction from wrapping below zero. With 100 bytes, at 40 leaves
// exactly 60 and is read; at 41 leaves 59 and gives nothing. The record length and the name's
// offset and length are returned as found, so a caller must check them against the buffer before
// using them.
std::optional<RecordHeader> read_record_header(std::string_view bytes, size_t at) {
    if (at > bytes.size() || bytes.size() - at < kRecordHeaderSize) return std::nullopt;
    RecordHeader h;
    h.record_length = load<uint32_t>(bytes, at);
    h.major_version = load<uint16_t>(bytes, at + 4);
    h.minor_version = load<uint16_t>(bytes, at + 6);
    h.fields.file_reference_number = load<uint64_t>(bytes, at + 8);
    h.fields.parent_file_reference_number = load<uint64_t>(bytes, at + 16);
    h.fields.usn = load<int64_t>(bytes, at + 24);
    h.fields.timestamp = load<int64_t>(bytes, at + 32);
    h.fields.reason = load<uint32_t>(bytes, at + 40);
    h.fields.file_attributes = load<uint32_t>(bytes, at + 52);
    h.file_name_length = load<uint16_t>(bytes, at + 56);
    h.file_name_offset = load<uint16_t>(bytes, at + 58);
    return h;
}

// Adding 7 and clearing the low three bits rounds up: a 10-byte name gives 77, then 72, while a
// 4-byte name stays at 64.
size_t encoded_record_size(size_t name_bytes) { return (kRecordHeaderSize + name_bytes + 7) & ~size_t{7}; }

void append_record(const RecordFields& fields, std::string_view name_utf16le, std::string& out) {
    const size_t size = encoded_record_size(name_utf16le.size());
    const size_t at = out.size();
    // The zero fill supplies what is not stored below: the minor version, SourceInfo, SecurityId
    // and the padding. The record pointer is taken afterwards because growing the string may move
    // its buffer.
    out.resize(at + size, '\0');
    char* record = out.data() + at;
    store(record, static_cast<uint32_t>(size));
    store(record + 4, kMajorVersion);
    store(record + 8, fields.file_reference_number);
    store(record + 16, fields.parent_file_reference_number);
    store(record + 24, fields.usn);
    store(record + 32, fields.timestamp);
    store(record + 40, fields.reason);
    store(record + 52, fields.file_attributes);
    // The cast sets how many bytes are written; a wider integer would spill past this two-byte
    // field.
    store(record + 56, static_cast<uint16_t>(name_utf16le.size()));
    store(record + 58, static_cast<uint16_t>(kRecordHeaderSize));
    std::memcpy(record + kRecordHeaderSize, name_utf16le.data(), name_utf16le.size());
}

std::array<char, sys::kEnumDataSize> encode_enum_data(const EnumData& data) {
    std::array<char, sys::kEnumDataSize> out{};
    store(out.data(), data.start_file_reference_number);
    store(out.data() + 8, data.low_usn);
    store(out.data() + 16, data.high_usn);
    return out;
}

EnumData decode_enum_data(std::span<const char, sys::kEnumDataSize> bytes) {
    // The values go in by position, so they must follow the declaration order of EnumData.
    return {load<uint64_t>(view(bytes), 0), load<int64_t>(view(bytes), 8), load<int64_t>(view(bytes), 16)};
}

std::array<char, sys::kReadJournalDataSize> encode_read_journal_data(const ReadJournalData& data) {
    std::array<char, sys::kReadJournalDataSize> out{};
    store(out.data(), data.start_usn);
    // Two 32-bit fields share bytes 8 to 15, which keeps the 64-bit fields after them on multiples
    // of 8.
    store(out.data() + 8, data.reason_mask);
    store(out.data() + 12, data.return_only_on_close);
    store(out.data() + 16, data.timeout);
    store(out.data() + 24, data.bytes_to_wait_for);
    store(out.data() + 32, data.journal_id);
    return out;
}

ReadJournalData decode_read_journal_data(std::span<const char, sys::kReadJournalDataSize> bytes) {
    const std::string_view b = view(bytes);
    return {load<int64_t>(b, 0),   load<uint32_t>(b, 8),  load<uint32_t>(b, 12),
            load<uint64_t>(b, 16), load<uint64_t>(b, 24), load<uint64_t>(b, 32)};
}

std::array<char, sys::kJournalDataSize> encode_journal_data(const JournalData& data) {
    std::array<char, sys::kJournalDataSize> out{};
    store(out.data(), data.journal_id);
    store(out.data() + 8, data.first_usn);
    store(out.data() + 16, data.next_usn);
    store(out.data() + 24, data.lowest_valid_usn);
    store(out.data() + 32, data.max_usn);
    store(out.data() + 40, data.maximum_size);
    store(out.data() + 48, data.allocation_delta);
    return out;
}

JournalData decode_journal_data(std::span<const char, sys::kJournalDataSize> bytes) {
    const std::string_view b = view(bytes);
    // The first and the last two values are unsigned and the four USNs between them signed; braces
    // reject a narrowing conversion, so each load type must match its member.
    return {load<uint64_t>(b, 0),  load<int64_t>(b, 8),   load<int64_t>(b, 16), load<int64_t>(b, 24),
            load<int64_t>(b, 32), load<uint64_t>(b, 40), load<uint64_t>(b, 48)};
}

}  // namespace norvex::usn
