#include "volume/mft.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/unicode.hpp"
#include "db/db_builder.hpp"
#include "db/path_index.hpp"
#include "sys/volume.hpp"
#include "volume/usn_record.hpp"

namespace norvex {

namespace {

// Record walk stops when fewer bytes than this remain from a record's start.
constexpr size_t kMinRecordSpace = 64;
// NTFS names have at most 255 UTF-16 units; a longer one is a malformed record, and its UTF-8 form could pass
// what the 16-bit name length addresses.
constexpr size_t kMaxNameUnits = 255;
constexpr uint64_t kArenaLimit = uint64_t{1} << 32;
constexpr uint64_t kProgressInterval = 200;

// Reserved address space only: a page is touched when it is first written. The directory map is not
// reserved: its slots are spread by hash, so a table sized for a million directories would be written whole
// on the first few thousand inserts, tens of megabytes touched for a volume that may hold a few thousand.
constexpr size_t kReservedNameBytes = 150'000'000;
constexpr size_t kReservedFiles = 5'000'000;
constexpr size_t kReservedDirs = 1'000'000;

constexpr std::string_view kEnumFailed = "FSCTL_ENUM_USN_DATA failed: ";

bool is_ascii_utf16le(std::string_view name) {
    for (size_t i = 0; i < name.size(); i += 2)
        if (name[i + 1] != 0 || static_cast<unsigned char>(name[i]) >= 0x80) return false;
    return true;
}

// Appends the UTF-8 form of a UTF-16LE name of an even byte count; returns its byte length.
size_t append_name(std::string_view name, std::vector<char>& names, std::string& scratch) {
    const size_t start = names.size();
    if (is_ascii_utf16le(name)) {
        names.resize(start + name.size() / 2);
        char* out = names.data() + start;
        for (size_t i = 0; i < name.size(); i += 2) *out++ = name[i];
    } else {
        scratch.clear();
        unicode::append_utf16le_as_utf8(name, scratch);
        names.insert(names.end(), scratch.begin(), scratch.end());
    }
    return names.size() - start;
}

void add_entry(MftDatabase& db, const usn::RecordFields& record, uint32_t name_offset, size_t name_len) {
    CompactEntry entry;
    entry.frn = record.file_reference_number & usn::kRecordNumberMask;
    entry.parent_frn = record.parent_file_reference_number & usn::kRecordNumberMask;
    entry.name_offset = name_offset;
    entry.name_len = static_cast<uint16_t>(name_len);
    if (record.file_attributes & usn::kDirectoryAttribute) {
        db.dir_by_frn.insert_or_assign(entry.frn, static_cast<uint32_t>(db.dirs.size()));
        db.dirs.push_back(entry);
    } else {
        db.files.push_back(entry);
    }
}

void reserve_for_volume(MftDatabase& db) {
    db.names.reserve(kReservedNameBytes);
    db.files.reserve(kReservedFiles);
    db.dirs.reserve(kReservedDirs);
}

}  // namespace

Result<uint64_t> add_enum_reply(std::string_view reply, MftDatabase& db) {
    if (reply.size() < usn::kReplyPrefixSize) return make_error(std::string(kEnumFailed) + "reply too short");
    // A UTF-16 unit of two bytes becomes at most three UTF-8 bytes.
    if (db.names.size() + reply.size() / 2 * 3 > kArenaLimit) return make_error(std::string(kArenaTooLarge));
    const uint64_t next_start = usn::load<uint64_t>(reply, 0);
    std::string scratch;
    size_t at = usn::kReplyPrefixSize;
    while (reply.size() - at >= kMinRecordSpace) {
        const usn::RecordHeader record = *usn::read_record_header(reply, at);
        if (record.record_length == 0 || record.record_length > reply.size() - at) break;
        const size_t name_start = at + record.file_name_offset;
        const size_t name_bytes = record.file_name_length & ~size_t{1};
        at += record.record_length;
        if (name_bytes == 0 || name_bytes / 2 > kMaxNameUnits) continue;
        if (name_start > reply.size() || record.file_name_length > reply.size() - name_start) continue;
        const auto name_offset = static_cast<uint32_t>(db.names.size());
        const size_t name_len = append_name(reply.substr(name_start, name_bytes), db.names, scratch);
        add_entry(db, record.fields, name_offset, name_len);
    }
    return next_start;
}

Result<MftDatabase> enumerate_mft(char letter) {
    const auto t0 = ProgressClock::now();
    auto volume = sys::open_volume(letter, sys::VolumeAccess::enumeration);
    if (!volume) return make_error("CreateFileW failed (run as Administrator?)");
    std::array<char, sys::kJournalDataSize> journal_bytes{};
    if (!volume->query_journal(journal_bytes)) return make_error("FSCTL_QUERY_USN_JOURNAL failed");
    const usn::JournalData journal = usn::decode_journal_data(journal_bytes);
    print_progress("USN Journal ID : 0x%016" PRIX64, journal.journal_id);
    print_progress("Next USN       : %" PRId64, journal.next_usn);

    MftDatabase db;
    reserve_for_volume(db);
    std::vector<char> buffer(kMftReplyBufferSize);
    usn::EnumData request{0, 0, journal.next_usn};
    print_progress("开始枚举 MFT (16MB 缓冲区)...");
    for (uint64_t calls = 1;; ++calls) {
        auto reply = volume->enum_records(usn::encode_enum_data(request), buffer);
        if (!reply) {
            // Only the end of the table ends it: a table cut short by any other failure would be committed as
            // the whole volume, and the journal would never bring the missing entries back.
            if (reply.error_code() == sys::kWin32HandleEof) break;
            return make_error(std::string(kEnumFailed) + sys::win32_error_text(reply.error_code()));
        }
        if (*reply <= usn::kReplyPrefixSize) break;
        auto next_start = add_enum_reply({buffer.data(), std::min(*reply, buffer.size())}, db);
        if (!next_start) return std::move(next_start).take_error();
        if (*next_start == request.start_file_reference_number)
            return make_error(std::string(kEnumFailed) + "start number did not advance");
        request.start_file_reference_number = *next_start;
        if (calls % kProgressInterval == 0)
            print_progress("  [MFT] iter %" PRIu64 ", files: %zu, dirs: %zu", calls, db.files.size(), db.dirs.size());
    }
    print_progress("MFT 枚举完成: %.2fs, %zu 条 (%zu 文件, %zu 目录)", seconds_since(t0),
                   db.files.size() + db.dirs.size(), db.files.size(), db.dirs.size());

    print_progress("预计算小写文件名...");
    const auto t1 = ProgressClock::now();
    if (auto lower = fill_lower_names(db); !lower) return std::move(lower).take_error();
    print_progress("小写预计算完成: %.2fms", seconds_since(t1) * 1000.0);

    print_progress("预构建目录小写路径...");
    const auto t2 = ProgressClock::now();
    if (auto paths = fill_dir_paths(db, '\\'); !paths) return std::move(paths).take_error();
    print_progress("目录路径预构建完成: %.2fms, arena %.1fMB", seconds_since(t2) * 1000.0,
                   static_cast<double>(db.dir_path_arena.size()) / 1048576.0);

    db.record_counts();
    db.elapsed_secs_ = seconds_since(t0);
    return db;
}

}  // namespace norvex
