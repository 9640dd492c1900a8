/*
 * Reads the NTFS change journal of a drive from a stored position, after checking that the
 * position still holds. open_journal_at runs the checks in turn: the checkpoint's text, the drive
 * letter, the volume's identity, then the journal of the opened volume; read_journal_range can
 * then gather records from the cursor up to a target. Raw replies are decoded by
 * parse_journal_reply, where one malformed record fails the whole batch. status_reason_for turns
 * the kind of a JournalError into a status code, so the kind chosen at each failure matters as
 * much as its message. No state is kept between calls.
 */
#include "volume/journal.hpp"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <span>

#include "base/unicode.hpp"

namespace norvex {

namespace {

constexpr uint16_t kRecordMajorVersion = 2;
// All bits are set, so that no reason for a change is filtered out of a read.
constexpr uint32_t kAllReasons = 0xFFFFFFFF;

constexpr std::string_view kNeedsDriveLetter = "Windows 增量同步需要单个盘符根路径";
constexpr std::string_view kNotWholeVolume = "USN 增量同步只适用于完整卷根路径";
constexpr std::string_view kIdentityReadFailed = "读取卷身份失败";
constexpr std::string_view kNotNtfs = "卷文件系统不支持 USN journal";
constexpr std::string_view kIdentityChanged = "卷身份已变化，不能复用旧 checkpoint";
constexpr std::string_view kOpenFailed = "打开卷失败";
constexpr std::string_view kQueryFailed = "查询 USN journal 失败";
constexpr std::string_view kReadFailed = "读取 USN journal 失败";
constexpr std::string_view kIncompleteCursor = "USN journal 返回了不完整的 cursor";
constexpr std::string_view kBadRecordLength = "USN record 长度无效";
constexpr std::string_view kBadRecordVersion = "遇到不支持的 USN record 版本";
constexpr std::string_view kBadNameRange = "USN record 文件名范围无效";
constexpr std::string_view kCursorStuck = "USN cursor 没有前进";
constexpr std::string_view kJournalIdChanged = "USN journal ID 已变化";
constexpr std::string_view kCursorOutOfRange = "USN cursor 已回卷或超出当前 journal";
constexpr std::string_view kBadFormatVersion = "checkpoint index format 不兼容";
constexpr std::string_view kBadJournalId = "checkpoint journal ID 无效";
constexpr std::string_view kBadNextUsn = "checkpoint USN cursor 无效";

// Unlike unsupported, this passes no kind, so from_message has just the text to go by; rewording a
// message used here may therefore change more than what is displayed.
JournalError gap(std::string_view message) { return JournalError::from_message(std::string(message)); }

JournalError unsupported(std::string_view message) {
    return JournalError::make(JournalErrorKind::UnsupportedFs, std::string(message));
}

std::string step_text(std::string_view step, uint32_t code) {
    return std::string(step) + ": " + sys::win32_error_text(code);
}

// The name of a well-formed record; ASCII names, the common case, skip the general conversion.
SmallText record_name(std::string_view utf16le, std::string& scratch) {
    // The buffer is shared by all records of a reply, so what the previous name left has to go
    // first.
    scratch.clear();
    for (size_t i = 0; i < utf16le.size(); i += 2) {
        // A unit is ASCII when its high byte is zero and its low byte is below 0x80: the bytes 41
        // 00 give "A". Reading i + 1 relies on an even size, which parse_journal_reply has
        // checked.
        if (utf16le[i + 1] != 0 || static_cast<unsigned char>(utf16le[i]) >= 0x80) {
            // The ASCII characters copied so far are dropped, because the general conversion
            // starts again from the beginning of the name.
            scratch.clear();
            unicode::append_utf16le_as_utf8(utf16le, scratch);
            break;
        }
        scratch.push_back(utf16le[i]);
    }
    return SmallText(scratch);
}

JournalResult<JournalBatch> read_into(sys::VolumeHandle& volume, std::span<char> buffer, uint64_t journal_id,
                                      int64_t start_usn, uint64_t timeout, uint64_t byte_threshold) {
    const auto request = usn::encode_read_journal_data({start_usn, kAllReasons, 0, timeout, byte_threshold, journal_id});
    auto reply = volume.read_journal(request, buffer);
    if (!reply) {
        const uint32_t code = reply.error_code();
        // Here a failure other than access denied counts as a gap, whereas io_error_with_path
        // calls it an unsupported file system: at this point the journal has a known id and it is
        // the position that cannot be read.
        const auto kind = code == sys::kWin32AccessDenied ? JournalErrorKind::Permission : JournalErrorKind::JournalGap;
        return JournalError::make(kind, step_text(kReadFailed, code));
    }
    // The reported byte count is held to the buffer's size, so the parser cannot be led past its
    // end.
    return parse_journal_reply({buffer.data(), std::min(*reply, buffer.size())});
}

// An optional '+' and one or more digits of the base, nothing else, within the type's range.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    // from_chars takes a '-' for signed types only and never a '+'.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this test "+-5" would pass as -5 for a signed type, since from_chars sees only
        // what follows the plus. A plain "-5" is still accepted there.
        if (text.starts_with('-')) return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text has to be used up: "12x" stops early, an empty text has no digits and a
    // number too large for the type sets ec, so all three give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Looks at the first two characters only, so "c:\data" gives C; whole_volume_drive_letter adds the
// test that nothing but separators follows.
JournalResult<char> parse_drive_letter(std::string_view root) {
    if (root.size() < 2 || !unicode::is_ascii_letter(root[0]) || root[1] != ':') return unsupported(kNeedsDriveLetter);
    return unicode::ascii_upper(root.substr(0, 1))[0];
}

// Accepts "C:", "C:\" and "C:/". A second separator is refused here, while
// whole_volume_drive_letter takes any number of them.
bool is_whole_volume_root(std::string_view trimmed_root) {
    if (trimmed_root.size() < 2 || trimmed_root.size() > 3) return false;
    if (!unicode::is_ascii_letter(trimmed_root[0]) || trimmed_root[1] != ':') return false;
    return trimmed_root.size() == 2 || trimmed_root[2] == '\\' || trimmed_root[2] == '/';
}

SearchStatusReasonCode status_reason_for(JournalErrorKind kind) {
    switch (kind) {
        case JournalErrorKind::JournalGap: return SearchStatusReasonCode::JournalGap;
        case JournalErrorKind::VolumeChanged: return SearchStatusReasonCode::VolumeChanged;
        case JournalErrorKind::Permission: return SearchStatusReasonCode::Permission;
        case JournalErrorKind::CacheIncompatible: return SearchStatusReasonCode::CheckpointInvalid;
        // An unsupported file system has no status code of its own here and is reported as Io.
        case JournalErrorKind::UnsupportedFs: break;
    }
    return SearchStatusReasonCode::Io;
}

JournalResult<char> whole_volume_drive_letter(std::string_view root) {
    auto letter = parse_drive_letter(root);
    if (!letter) return letter;
    // The offset is within the text, because parse_drive_letter has refused roots shorter than two
    // characters. For "C:" the rest is empty and passes.
    const std::string_view rest = root.substr(2);
    if (rest.find_first_not_of("\\/") != std::string_view::npos) return unsupported(kNotWholeVolume);
    return letter;
}

JournalResult<std::string> read_volume_identity(char letter) {
    auto info = sys::volume_information(letter);
    if (!info) return io_error_with_path(kIdentityReadFailed, info.error_code());
    const std::string& name = info->file_system_name;
    // The name is cut at its first NUL; without one, find returns npos and substr keeps the whole
    // name.
    std::string identity = unicode::ascii_upper(std::string_view(name).substr(0, name.find('\0')));
    // Ten bytes hold the colon, eight hexadecimal digits and the terminator. Serial 0x12ABCD on
    // NTFS gives "NTFS:0012ABCD"; the padding keeps equal serials equal as text.
    std::array<char, 10> serial{};
    std::snprintf(serial.data(), serial.size(), ":%08" PRIX32, info->serial_number);
    return identity + serial.data();
}

JournalResult<std::string> ntfs_volume_identity(char letter) {
    auto identity = read_volume_identity(letter);
    // The colon belongs to the test, so a longer name that merely begins with NTFS does not match.
    // A failed read skips this test and returns its own error.
    if (identity && !identity->starts_with("NTFS:")) return unsupported(kNotNtfs);
    return identity;
}

// Compares file system name and serial number at once, as both are in the text. The comparison is
// exact, so stored identities must keep the form read_volume_identity writes.
JournalResult<void> ensure_same_volume_identity(std::string_view stored, std::string_view live) {
    if (stored != live) return JournalError::make(JournalErrorKind::VolumeChanged, std::string(kIdentityChanged));
    return {};
}

JournalResult<sys::VolumeHandle> open_volume(char letter) {
    auto volume = sys::open_volume(letter, sys::VolumeAccess::journal);
    if (!volume) return io_error_with_path(kOpenFailed, volume.error_code());
    return std::move(*volume);
}

JournalError io_error_with_path(std::string_view step, uint32_t code) {
    const auto kind = code == sys::kWin32AccessDenied ? JournalErrorKind::Permission : JournalErrorKind::UnsupportedFs;
    return JournalError::make(kind, step_text(step, code));
}

JournalResult<usn::JournalData> query_usn_journal(sys::VolumeHandle& volume) {
    std::array<char, sys::kJournalDataSize> bytes{};
    auto reply = volume.query_journal(bytes);
    if (!reply) {
        const uint32_t code = reply.error_code();
        // The default stands for codes such as an invalid function, which a volume without a
        // journal facility returns. An inactive journal or a deleted entry is a gap instead: the
        // volume can have a journal, but the changes wanted are not there.
        JournalErrorKind kind = JournalErrorKind::UnsupportedFs;
        if (code == sys::kWin32AccessDenied) kind = JournalErrorKind::Permission;
        if (code == sys::kWin32JournalNotActive || code == sys::kWin32JournalEntryDeleted)
            kind = JournalErrorKind::JournalGap;
        return JournalError::make(kind, step_text(kQueryFailed, code));
    }
    return usn::decode_journal_data(bytes);
}

// A reply is the next cursor followed by records laid end to end. One that holds the cursor alone
// gives an empty batch, which is a success.
JournalResult<JournalBatch> parse_journal_reply(std::string_view reply) {
    if (reply.size() < usn::kReplyPrefixSize) return gap(kIncompleteCursor);
    JournalBatch batch;
    batch.next_usn = usn::load<int64_t>(reply, 0);
    std::string scratch;
    size_t at = usn::kReplyPrefixSize;
    while (const auto header = usn::read_record_header(reply, at)) {
        // A record length of zero would keep the loop at the same place for ever, and one beyond
        // the rest of the reply would carry it past the end. Because of the second test, at stays
        // within the reply and the subtraction cannot wrap.
        if (header->record_length < usn::kRecordHeaderSize || header->record_length > reply.size() - at)
            return gap(kBadRecordLength);
        if (header->major_version != kRecordMajorVersion) return gap(kBadRecordVersion);
        // An odd length would split a UTF-16 unit, and the name has to end inside its own record:
        // offset 60 with length 10 needs a record of at least 70 bytes.
        if (header->file_name_length % 2 != 0 ||
            size_t{header->file_name_offset} + header->file_name_length > header->record_length)
            return gap(kBadNameRange);
        const usn::RecordFields& f = header->fields;
        // The masks reduce both file references to their record numbers, so that parent and child
        // are compared by the same kind of number.
        batch.records.push_back({f.file_reference_number & usn::kRecordNumberMask,
                                 f.parent_file_reference_number & usn::kRecordNumberMask,
                                 record_name(reply.substr(at + header->file_name_offset, header->file_name_length),
                                             scratch),
                                 f.reason, (f.file_attributes & usn::kDirectoryAttribute) != 0});
        at += header->record_length;
    }
    return batch;
}

// Makes a single read and returns one batch, which may end before the journal does. The timeout
// and threshold go to the system unchanged, so this call may wait for new records.
JournalResult<JournalBatch> read_usn_journal(sys::VolumeHandle& volume, uint64_t journal_id, int64_t start_usn,
                                             uint64_t timeout, uint64_t byte_threshold) {
    std::vector<char> buffer(kJournalReadBufferSize);
    return read_into(volume, buffer, journal_id, start_usn, timeout, byte_threshold);
}

JournalResult<JournalRange> read_journal_range(sys::VolumeHandle& volume, uint64_t journal_id, int64_t target_usn,
                                               int64_t start_usn) {
    JournalRange range{{}, start_usn};
    // A start at or past the target needs no read, so the buffer is not allocated and the cursor
    // comes back unchanged.
    if (range.cursor >= target_usn) return range;
    std::vector<char> buffer(kJournalReadBufferSize);
    while (range.cursor < target_usn) {
        // Zero for timeout and threshold makes the read return at once instead of waiting for new
        // changes.
        auto batch = read_into(volume, buffer, journal_id, range.cursor, 0, 0);
        if (!batch) return std::move(batch).take_error();
        // A cursor that stays put or moves back would repeat the same read without end.
        if (batch->next_usn <= range.cursor) return gap(kCursorStuck);
        range.records.insert(range.records.end(), std::make_move_iterator(batch->records.begin()),
                             std::make_move_iterator(batch->records.end()));
        // The last batch may run past the target: with target 250 and batches ending at 200 and
        // 300, the range ends at 300 and keeps all their records. Callers must go on from this
        // cursor, not from the target.
        range.cursor = batch->next_usn;
    }
    return range;
}

JournalResult<void> validate_cursor_against_journal(uint64_t cursor_journal_id, int64_t cursor_usn,
                                                    uint64_t live_journal_id, int64_t lowest_valid_usn,
                                                    int64_t next_usn) {
    // Cursors of different journals cannot be compared, so the id is tested before the range.
    if (cursor_journal_id != live_journal_id) return gap(kJournalIdChanged);
    // Both ends are allowed. With a lowest of 100 and a next of 500, 100 and 500 pass while 99 and
    // 501 fail; a cursor equal to next_usn just has nothing new to read.
    if (cursor_usn < lowest_valid_usn || cursor_usn > next_usn) return gap(kCursorOutOfRange);
    return {};
}

JournalResult<JournalCursor> parse_checkpoint_cursor(const VolumeIndexCheckpoint& checkpoint) {
    // The format is tested first, so an old checkpoint is reported as incompatible even if its
    // numbers would not parse either.
    if (checkpoint.index_format_version != kIndexFormatVersion)
        return JournalError::make(JournalErrorKind::CacheIncompatible, std::string(kBadFormatVersion));
    // The journal id is hexadecimal without a prefix and the cursor is decimal, matching what
    // to_checkpoint writes.
    const auto journal_id = parse_number<uint64_t>(checkpoint.journal_id, 16);
    if (!journal_id) return gap(kBadJournalId);
    const auto next_usn = parse_number<int64_t>(checkpoint.next_usn, 10);
    if (!next_usn) return gap(kBadNextUsn);
    return JournalCursor{*journal_id, *next_usn};
}

std::string journal_id_text(uint64_t journal_id) {
    // Sixteen digits and the terminator; 255 becomes "00000000000000FF".
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016" PRIX64, journal_id);
    return text.data();
}

VolumeIndexCheckpoint to_checkpoint(const JournalPosition& position, std::string_view generation_id) {
    return {position.volume_identity, journal_id_text(position.journal_id), std::to_string(position.next_usn),
            std::string(generation_id), kIndexFormatVersion};
}

JournalResult<OpenedJournal> open_journal_at(std::string_view root, const VolumeIndexCheckpoint& checkpoint) {
    // The text checks come before anything touches the drive, so a damaged checkpoint fails the
    // same way whatever the volume's state.
    auto cursor = parse_checkpoint_cursor(checkpoint);
    if (!cursor) return std::move(cursor).take_error();
    auto letter = whole_volume_drive_letter(root);
    if (!letter) return std::move(letter).take_error();
    auto identity = ntfs_volume_identity(*letter);
    if (!identity) return std::move(identity).take_error();
    // This precedes the open, so a disk swapped under the same letter is reported as a changed
    // volume and not as a journal mismatch.
    if (auto same = ensure_same_volume_identity(checkpoint.volume_identity, *identity); !same)
        return std::move(same).take_error();
    auto volume = open_volume(*letter);
    if (!volume) return std::move(volume).take_error();
    auto journal = query_usn_journal(*volume);
    if (!journal) return std::move(journal).take_error();
    if (auto valid = validate_cursor_against_journal(cursor->journal_id, cursor->next_usn, journal->journal_id,
                                                     journal->lowest_valid_usn, journal->next_usn);
        !valid)
        return std::move(valid).take_error();
    // The cursor is the checkpoint's position, where reading starts; the journal data is the live
    // state, whose next_usn can serve as the target.
    return OpenedJournal{*cursor, std::move(*identity), std::move(*volume), *journal};
}

// Takes a root below the drive as well as a whole volume, and file systems other than NTFS, since
// it needs no journal. Only the message of a failure is passed on; its kind is dropped.
Result<VolumeCacheIdentity> cache_identity_for_volume(std::string_view root) {
    auto letter = parse_drive_letter(root);
    if (!letter) return make_error(letter.error().message);
    auto identity = read_volume_identity(*letter);
    if (!identity) return make_error(identity.error().message);
    return VolumeCacheIdentity::make(root, *identity, {});
}

}  // namespace norvex
