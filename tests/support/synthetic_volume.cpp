/*
 * Answers volume control calls from tables held in memory. control passes each call to
 * answer_control, which gives the journal data or has enum_records or read_journal build a reply:
 * a cursor, then whole encoded records, spoiled only once all of them are laid out. The knobs are
 * looked at during each call, so a test can change them between calls. The mutex guards only the
 * flags of a held read; the tables and call counters have no lock.
 */
#include "support/synthetic_volume.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/unicode.hpp"

namespace norvex::testing {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRootRecord = 5;
// NTFS keeps the records below 16 for its own metadata files.
constexpr uint64_t kFirstUserRecord = 16;
constexpr uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kInvalidParameter = 87;     // ERROR_INVALID_PARAMETER

// The high 16 bits of a file reference number are a sequence number; ordering and lookups must
// leave them out.
uint64_t record_number(const SyntheticRecord& r) { return r.number & usn::kRecordNumberMask; }

// The view points into name's own storage, so name must outlive it. Memory order equals UTF-16LE
// only on a little-endian host, hence the assertion.
std::string_view utf16le_bytes(const std::u16string& name) {
    static_assert(std::endian::native == std::endian::little);
    return {reinterpret_cast<const char*>(name.data()), name.size() * sizeof(char16_t)};
}

// Spoils the record at reply[at] once the whole reply is laid out, so that "past the end" means past it.
void damage_record(std::string& reply, size_t at, RecordDamage damage) {
    // In a USN_RECORD_V2, RecordLength is at byte 0, MajorVersion at 4 and FileNameLength at 56;
    // the name follows the 60-byte header.
    char* record = reply.data() + at;
    uint16_t name_length = 0;
    std::memcpy(&name_length, record + 56, sizeof name_length);
    const size_t to_end = reply.size() - at;
    switch (damage) {
        case RecordDamage::none: return;
        case RecordDamage::zero_length: usn::store(record, uint32_t{0}); return;
        case RecordDamage::length_past_end: usn::store(record, static_cast<uint32_t>(to_end + 8)); return;
        case RecordDamage::name_past_end:
            // With 100 bytes left in the reply this stores 100 - 60 + 2 = 42, so the name ends at
            // byte 102, two past the end.
            usn::store(record + 56, static_cast<uint16_t>(to_end - usn::kRecordHeaderSize + 2));
            return;
        case RecordDamage::odd_name_length: usn::store(record + 56, static_cast<uint16_t>(name_length + 1)); return;
        case RecordDamage::short_length: usn::store(record, static_cast<uint32_t>(usn::kRecordHeaderSize - 1)); return;
        case RecordDamage::version_3: usn::store(record + 4, uint16_t{3}); return;
        case RecordDamage::name_past_record: {
            uint32_t length = 0;
            std::memcpy(&length, record, sizeof length);
            // A 72-byte record gets a name length of 14, ending at byte 74. More reply bytes must
            // follow the record, or the name runs past the reply as well.
            usn::store(record + 56, static_cast<uint16_t>(length - usn::kRecordHeaderSize + 2));
            return;
        }
    }
}

}  // namespace

std::vector<SyntheticRecord> records_from_tree(const std::string& root) {
    // The root stays at index 0 with its fixed number, so the numbering loops below start at 1.
    std::vector<SyntheticRecord> records{{kRootRecord, kRootRecord, u".", kDirectoryAttributes}};
    std::vector<std::pair<fs::path, size_t>> pending{{fs::path(root), 0}};  // directory, its record index
    while (!pending.empty()) {
        auto [dir, dir_index] = pending.back();
        pending.pop_back();
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            // Tested before is_directory, which follows links: a link to a directory above it
            // would make the walk endless.
            if (entry.is_symlink()) continue;
            const bool is_dir = entry.is_directory();
            // Parents are numbered once every record is known; until then a parent is its record index.
            records.push_back({0, dir_index, unicode::utf8_to_utf16(entry.path().filename().string()),
                               is_dir ? kDirectoryAttributes : 0});
            if (is_dir) pending.emplace_back(entry.path(), records.size() - 1);
        }
    }
    const size_t count = records.size();
    // With 4 records, indices 1, 2 and 3 get numbers 18, 17 and 16. A directory is listed before
    // its contents and so gets the higher number.
    for (size_t i = 1; i < count; ++i) records[i].number = kFirstUserRecord + (count - 1 - i);
    // Needs all numbers in place: an entry whose parent is index 2 of those 4 gets parent 17, one
    // directly below the root gets 5.
    for (size_t i = 1; i < count; ++i) records[i].parent = records[records[i].parent].number;
    return records;
}

SyntheticVolume::SyntheticVolume(char letter, std::vector<SyntheticRecord> records)
    : letter_(letter), records_(std::move(records)) {
    // enum_records searches by this order. Records equal but for their sequence bits stay in the
    // order given.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const auto& a, const auto& b) { return record_number(a) < record_number(b); });
}

bool SyntheticVolume::serves(char letter) const { return unicode::ascii_lower(letter) == unicode::ascii_lower(letter_); }

sys::Win32Result<sys::VolumeInformation> SyntheticVolume::information(char letter) {
    // The letter is checked before the error knob, so another letter is not found whatever the
    // knob holds.
    if (!serves(letter)) return sys::Win32Result<sys::VolumeInformation>::failure(sys::kWin32FileNotFound);
    if (information_error != 0) return sys::Win32Result<sys::VolumeInformation>::failure(information_error);
    return sys::VolumeInformation{file_system_name, serial_number};
}

sys::Win32Result<uint64_t> SyntheticVolume::open(char letter, sys::VolumeAccess) {
    if (!serves(letter)) return sys::Win32Result<uint64_t>::failure(sys::kWin32FileNotFound);
    if (open_error != 0) return sys::Win32Result<uint64_t>::failure(open_error);
    // The handle is the new count of open handles, so a number can come back after a close; close
    // and control ignore its value. A failed open leaves the count alone.
    return static_cast<uint64_t>(++open_handles_);
}

void SyntheticVolume::close(uint64_t) { --open_handles_; }

sys::Win32Result<size_t> SyntheticVolume::control(uint64_t, sys::VolumeControl code, std::span<const char> input,
                                                  std::span<char> output) {
    auto answer = answer_control(code, input, output);
    // Runs after failed calls too. The answer is already made, so a record appended here shows
    // only in a later call.
    if (after_call) after_call(code);
    return answer;
}

sys::Win32Result<size_t> SyntheticVolume::answer_control(sys::VolumeControl code, std::span<const char> input,
                                                         std::span<char> output) {
    switch (code) {
        case sys::VolumeControl::query_journal: {
            if (query_error != 0) return sys::Win32Result<size_t>::failure(query_error);
            const auto bytes = usn::encode_journal_data(journal);
            const size_t n = std::min(bytes.size(), output.size());
            std::memcpy(output.data(), bytes.data(), n);
            return n;
        }
        case sys::VolumeControl::enum_records: return enum_records(input, output);
        case sys::VolumeControl::read_journal: return read_journal(input, output);
    }
    return sys::Win32Result<size_t>::failure(sys::kWin32InvalidFunction);
}

int64_t SyntheticVolume::append_journal_record(SyntheticJournalRecord record) {
    // Replaces any USN the caller set. With next_usn at 1000 and a record that encodes to 72
    // bytes, this one gets 1000 and the next 1072. The list stays in USN order, which read_journal
    // needs, as long as a test does not move next_usn back.
    record.usn = journal.next_usn;
    journal.next_usn += static_cast<int64_t>(usn::encoded_record_size(utf16le_bytes(record.name).size()));
    journal_records_.push_back(std::move(record));
    return journal_records_.back().usn;
}

void SyntheticVolume::wait_for_blocked_read() {
    std::unique_lock lock(block_mutex_);
    // The flag stays set once the read has arrived, so a late caller returns at once; if no read
    // reaches blocked_read_call, this waits forever.
    block_changed_.wait(lock, [&] { return read_blocked_; });
}

void SyntheticVolume::release_blocked_read() {
    std::lock_guard lock(block_mutex_);
    // Stays set as well, so a release that comes before the read lets it pass without a stop.
    read_released_ = true;
    block_changed_.notify_all();
}

void SyntheticVolume::hold_blocked_read() {
    std::unique_lock lock(block_mutex_);
    read_blocked_ = true;
    block_changed_.notify_all();
    // The wait gives up block_mutex_, without which the releasing thread could not set its flag.
    block_changed_.wait(lock, [&] { return read_released_; });
}

sys::Win32Result<size_t> SyntheticVolume::read_journal(std::span<const char> input, std::span<char> output) {
    // Counted before any check, so a rejected call uses up a number, and a knob left at 0 matches
    // no call.
    ++read_calls_;
    if (input.size() != sys::kReadJournalDataSize) return sys::Win32Result<size_t>::failure(kInvalidParameter);
    // Held before the request is looked up, so records appended meanwhile are in the reply once
    // the read goes on.
    if (read_calls_ == blocked_read_call) hold_blocked_read();
    if (read_calls_ == read_fail_at_call) return sys::Win32Result<size_t>::failure(read_fail_code);
    const usn::ReadJournalData request = usn::decode_read_journal_data(input.first<sys::kReadJournalDataSize>());
    if (request.journal_id != journal.journal_id) return sys::Win32Result<size_t>::failure(kInvalidParameter);
    if (request.start_usn < journal.lowest_valid_usn)
        return sys::Win32Result<size_t>::failure(sys::kWin32JournalEntryDeleted);
    // A start between two records moves on to the later one: with USNs 1000 and 1072, a start of
    // 1010 finds 1072.
    auto next = std::lower_bound(journal_records_.begin(), journal_records_.end(), request.start_usn,
                                 [](const SyntheticJournalRecord& r, int64_t usn) { return r.usn < usn; });
    std::string reply(usn::kReplyPrefixSize, '\0');
    // Offsets rather than pointers, as reply may move in memory while it grows.
    std::vector<std::pair<size_t, RecordDamage>> damaged;
    for (; next != journal_records_.end(); ++next) {
        const std::string_view name = utf16le_bytes(next->name);
        // Stops at the first record that does not fit; taking a smaller one behind it would leave
        // a gap the single cursor cannot express.
        if (reply.size() + usn::encoded_record_size(name.size()) > output.size()) break;
        if (next->damage != RecordDamage::none) damaged.emplace_back(reply.size(), next->damage);
        usn::append_record({next->number, next->parent, next->usn, 0, next->reason, next->attributes}, name, reply);
    }
    // A reply without records means the end of the journal was reached, so a buffer too small for
    // a waiting record has to fail instead.
    if (reply.size() == usn::kReplyPrefixSize && next != journal_records_.end())
        return sys::Win32Result<size_t>::failure(kInsufficientBuffer);
    const int64_t next_usn = next == journal_records_.end() ? journal.next_usn : next->usn;
    usn::store(reply.data(), read_never_advances ? request.start_usn : next_usn);
    reply.append(std::min(read_tail_bytes, output.size() - reply.size()), '\0');
    // Comes after the tail, since lengths past the end are measured from the full reply, and
    // before the cut, which may fall inside a record or the cursor.
    for (const auto& [at, damage] : damaged) damage_record(reply, at, damage);
    reply.resize(std::min(reply.size(), read_reply_limit));
    std::memcpy(output.data(), reply.data(), reply.size());
    return reply.size();
}

sys::Win32Result<size_t> SyntheticVolume::enum_records(std::span<const char> input, std::span<char> output) {
    ++enum_calls_;
    if (input.size() != sys::kEnumDataSize) return sys::Win32Result<size_t>::failure(kInvalidParameter);
    if (enum_calls_ == fail_at_call) return sys::Win32Result<size_t>::failure(fail_code);
    const uint64_t start =
        usn::decode_enum_data(input.first<sys::kEnumDataSize>()).start_file_reference_number & usn::kRecordNumberMask;
    auto next = std::lower_bound(records_.begin(), records_.end(), start,
                                 [](const SyntheticRecord& r, uint64_t n) { return record_number(r) < n; });
    std::string reply(usn::kReplyPrefixSize, '\0');
    if (next == records_.end()) {
        if (!end_with_empty_reply) return sys::Win32Result<size_t>::failure(sys::kWin32HandleEof);
        // The reply is the cursor alone, handing back the start it was asked for.
        usn::store(reply.data(), start);
    } else {
        // The limit counts the cursor too, so a value of 8 leaves no room for a record and the
        // call fails below.
        const size_t capacity = bytes_per_reply ? std::min(bytes_per_reply, output.size()) : output.size();
        std::vector<std::pair<size_t, RecordDamage>> damaged;
        uint64_t last = start;
        for (; next != records_.end(); ++next) {
            const std::string_view name = utf16le_bytes(next->name);
            if (reply.size() + usn::encoded_record_size(name.size()) > capacity) break;
            if (next->damage != RecordDamage::none) damaged.emplace_back(reply.size(), next->damage);
            usn::append_record({next->number, next->parent, 0, 0, 0, next->attributes}, name, reply);
            last = record_number(*next);
        }
        if (reply.size() == usn::kReplyPrefixSize) return sys::Win32Result<size_t>::failure(kInsufficientBuffer);
        // After records 16 and 18 the cursor is 19, so the next call begins past the last one
        // sent.
        usn::store(reply.data(), start_never_advances ? start : last + 1);
        for (const auto& [at, damage] : damaged) damage_record(reply, at, damage);
    }
    // Matters for the empty end reply, which was not measured against the buffer; the records
    // above were.
    if (reply.size() > output.size()) return sys::Win32Result<size_t>::failure(kInsufficientBuffer);
    std::memcpy(output.data(), reply.data(), reply.size());
    return reply.size();
}

}  // namespace norvex::testing
