/*
 * Runs enumerate_mft against a synthetic volume installed under a drive letter and checks the
 * database, the printed lines, the number of enumeration calls and the handles left open. A test
 * builds a list of records, gives it to a SyntheticVolume, sets a reply size or a failure on that
 * object and calls enumerate, which returns the result with the captured output. The volume must
 * be alive and its settings made before enumerate runs, since nothing but the drive letter links
 * the two. Reply sizes are given in bytes so that the cuts between calls fall at known records.
 */
#include "volume/mft.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/db_compare.hpp"
#include "support/db_paths.hpp"
#include "support/output_pattern.hpp"
#include "support/synthetic_volume.hpp"
#include "sys/files.hpp"

namespace norvex {
namespace {

using testing::RecordDamage;
using testing::SyntheticRecord;
using testing::SyntheticVolume;

// An NTFS file reference keeps the record number in its low 48 bits and a sequence number in the
// high 16. Or-ing this in gives record 5 the reference 0x0007000000000005, which the database must
// still store as 5.
constexpr uint64_t kSequence = uint64_t{0x0007} << 48;

SyntheticRecord dir(uint64_t number, uint64_t parent, std::u16string name) {
    return {number, parent, std::move(name), testing::kDirectoryAttributes};
}

SyntheticRecord file(uint64_t number, uint64_t parent, std::u16string name, RecordDamage damage = RecordDamage::none) {
    return {number, parent, std::move(name), 0, damage};
}

struct Enumerated {
    Result<MftDatabase> db;
    std::vector<std::string> lines;
};

// Captures standard output around the one call. GoogleTest allows a single capture at a time, so
// it is ended here, before a failing assertion in the caller could leave it open.
Enumerated enumerate(char letter = 'T') {
    ::testing::internal::CaptureStdout();
    auto db = enumerate_mft(letter);
    std::istringstream out(::testing::internal::GetCapturedStdout());
    Enumerated result{std::move(db), {}};
    for (std::string line; std::getline(out, line);) result.lines.push_back(line);
    return result;
}

// Nine files of equal record size (72 bytes) under the root, so that replies can be cut between records.
std::vector<SyntheticRecord> nine_files() {
    // The root takes index 0, so index i is the file f0i with record number 100 + i; the damage
    // cases rely on that match.
    std::vector<SyntheticRecord> records{dir(5, 5, u".")};
    for (uint64_t i = 1; i <= 9; ++i) records.push_back(file(100 + i, 5, u"f0" + std::u16string(1, u'0' + i)));
    return records;
}

// A reply begins with the 8-byte start number for the next call; three records of 72 bytes follow,
// 224 bytes in all.
constexpr size_t kThreeRecordReply = 8 + 3 * 72;

std::vector<std::string> file_names(const MftDatabase& db) {
    std::vector<std::string> names;
    for (const CompactEntry& e : db.files) names.emplace_back(db.name(e));
    return names;
}

// Two calls are expected either way: the first returns all five records, the second reports the
// end, whether by an empty reply or not.
TEST(EnumerateMftTest, builds_the_volume_from_one_buffer_however_the_table_ends) {
    for (const bool empty_reply_ends : {true, false}) {
        // References with and without a sequence number are mixed on purpose. notepad.exe names
        // its parent as 31 with a sequence while System32 is recorded as plain 31, so the paths
        // join up only if the high bits are dropped on both sides.
        SyntheticVolume volume('T', {dir(5 | kSequence, 5 | kSequence, u"."),
                                     dir(30 | kSequence, 5, u"Windows"),
                                     dir(31, 30 | kSequence, u"System32"),
                                     file(40 | kSequence, 31 | kSequence, u"notepad.exe"),
                                     file(41, 5, u"README.txt")});
        volume.end_with_empty_reply = empty_reply_ends;
        const Enumerated run = enumerate();
        ASSERT_TRUE(run.db.ok()) << run.db.error();
        const MftDatabase& db = *run.db;
        EXPECT_EQ(volume.enum_calls(), 2u);
        EXPECT_EQ(volume.open_handles(), 0);

        EXPECT_EQ(testing::entry_paths(db), (testing::EntryPaths{{"Windows", true},
                                                                 {"Windows\\System32", true},
                                                                 {"Windows\\System32\\notepad.exe", false},
                                                                 {"README.txt", false}}));
        ASSERT_EQ(db.dirs.size(), 3u);
        EXPECT_EQ(db.dirs[0].frn, 5u);
        EXPECT_EQ(db.dirs[0].parent_frn, 5u);
        EXPECT_EQ(db.dirs[1].frn, 30u);
        EXPECT_EQ(db.files[0].parent_frn, 31u);
        // The root's own name "." must not reach any path: its path is empty and its children
        // start with their own names.
        EXPECT_EQ(db.dir_path_lower_at(0), "");
        EXPECT_EQ(db.dir_path_lower_at(1), "windows");
        EXPECT_EQ(db.dir_path_lower_at(2), "windows\\system32");
        EXPECT_EQ(db.total_count(), 5u);
        EXPECT_EQ(db.file_count(), 2u);
        EXPECT_EQ(db.dir_count(), 3u);

        const std::vector<std::string> expected = {
            "USN Journal ID : 0x01D2A3B4C5D6E7F8",
            "Next USN       : 123456789",
            "开始枚举 MFT (16MB 缓冲区)...",
            "MFT 枚举完成: *.##s, 5 条 (2 文件, 3 目录)",
            "预计算小写文件名...",
            "小写预计算完成: *.##ms",
            "预构建目录小写路径...",
            "目录路径预构建完成: *.##ms, arena *.#MB",
        };
        // Stops on a wrong line count, since the loop indexes both lists by the expected size.
        ASSERT_EQ(run.lines.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(testing::matches_output(run.lines[i], expected[i])) << run.lines[i];
    }
}

TEST(EnumerateMftTest, converts_names_and_skips_records_no_volume_could_hold) {
    auto repeat = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        SyntheticRecord record;
        std::optional<std::string> name;  // nothing: skipped
        std::string lower;
    };
    // The length limit counts UTF-16 units, not bytes: 255 units of É pass although they take 510
    // bytes in UTF-8, and 256 units of x are skipped. A lone surrogate becomes U+FFFD and the
    // record is kept. For the last case 22,000 * 3 = 66,000 bytes, which 16 bits would store as
    // 464.
    const Case cases[] = {
        {file(20, 5, u"a"), "a", "a"},
        {file(21, 5, u""), std::nullopt, ""},
        {file(22, 5, u"", RecordDamage::odd_name_length), std::nullopt, ""},  // one byte
        {file(23, 5, u"ab", RecordDamage::odd_name_length), "ab", "ab"},      // odd last byte ignored
        {file(24, 5, u"Été.TXT"), "Été.TXT", "été.txt"},
        {file(25, 5, u"x\xD800y"), "x\uFFFDy", "x\uFFFDy"},
        {file(26, 5, std::u16string(255, u'É')), repeat("É", 255), repeat("é", 255)},
        {file(27, 5, std::u16string(256, u'x')), std::nullopt, ""},
        // 22,000 units of three UTF-8 bytes each would wrap the 16-bit name length.
        {file(28, 5, std::u16string(22000, u'写')), std::nullopt, ""},
    };
    std::vector<SyntheticRecord> records{dir(5, 5, u".")};
    for (const Case& c : cases) records.push_back(c.record);
    SyntheticVolume volume('T', records);
    const Enumerated run = enumerate();
    ASSERT_TRUE(run.db.ok()) << run.db.error();
    const MftDatabase& db = *run.db;

    // Skipped records leave no gap in db.files, so results are looked up by record number and not
    // by position.
    std::map<uint64_t, CompactEntry> by_number;
    for (const CompactEntry& e : db.files) by_number[e.frn] = e;
    for (const Case& c : cases) {
        const auto found = by_number.find(c.record.number);
        if (!c.name) {
            EXPECT_EQ(found, by_number.end()) << c.record.number;
            continue;
        }
        ASSERT_NE(found, by_number.end()) << c.record.number;
        EXPECT_EQ(db.name(found->second), *c.name);
        EXPECT_EQ(db.name_lower(found->second), c.lower);
    }
}

TEST(EnumerateMftTest, replies_split_over_many_calls_give_the_database_of_one_reply) {
    std::vector<SyntheticRecord> records{dir(5, 5, u".")};
    // Records 6 to 15 become the directories dirA to dirJ; the other thirty are files spread over
    // them by 6 + i % 10. Their names vary from 9 to 12 units, so record sizes differ and the cuts
    // do not fall at one fixed stride.
    for (uint64_t i = 0; i < 40; ++i) {
        const uint64_t parent = i < 10 ? 5 : 6 + i % 10;
        records.push_back(i < 10 ? dir(6 + i, 5, u"dir" + std::u16string(1, u'A' + i))
                                 : file(100 + i, parent, u"Fichier " + std::u16string(i % 4 + 1, u'ü')));
    }
    // Result needs a value from the start; this error is replaced inside the block, whose end also
    // destroys the first volume before the second takes the same letter.
    Result<MftDatabase> whole = make_error("not run");
    {
        SyntheticVolume volume('T', records);
        whole = std::move(enumerate().db);
        ASSERT_EQ(volume.enum_calls(), 2u);
    }
    SyntheticVolume volume('T', records);
    // Leaves 192 bytes for records after the start number, room for at most two of these, so the
    // 41 records need many calls.
    volume.bytes_per_reply = 200;
    const Enumerated split = enumerate();
    EXPECT_GE(volume.enum_calls(), 15u);
    ASSERT_TRUE(whole.ok() && split.db.ok());
    testing::expect_same_database(*whole, *split.db);
}

// The start number at the head of a reply is still good when a record in it is not, so the next
// call resumes after the whole reply. With f05 damaged, f04 is already stored, f05 and f06 are
// lost, and f07 comes with the next reply.
TEST(EnumerateMftTest, a_malformed_record_skips_the_rest_of_its_reply_and_the_next_call_goes_on) {
    struct Case {
        size_t damaged;  // index into nine_files, 1..9
        RecordDamage damage;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {4, RecordDamage::zero_length, {"f01", "f02", "f03", "f07", "f08", "f09"}},
        {5, RecordDamage::zero_length, {"f01", "f02", "f03", "f04", "f07", "f08", "f09"}},
        {4, RecordDamage::length_past_end, {"f01", "f02", "f03", "f07", "f08", "f09"}},
        {6, RecordDamage::length_past_end, {"f01", "f02", "f03", "f04", "f05", "f07", "f08", "f09"}},
        {6, RecordDamage::name_past_end, {"f01", "f02", "f03", "f04", "f05", "f07", "f08", "f09"}},
    };
    for (const Case& c : cases) {
        std::vector<SyntheticRecord> records = nine_files();
        // Damage is set while the root still holds index 0; after the erase the same index would
        // mean the next file.
        records[c.damaged].damage = c.damage;
        // Without the root each reply holds three files: f01-f03, f04-f06, f07-f09.
        records.erase(records.begin());
        SyntheticVolume volume('T', records);
        volume.bytes_per_reply = kThreeRecordReply;
        const Enumerated run = enumerate();
        ASSERT_TRUE(run.db.ok()) << run.db.error();
        EXPECT_EQ(file_names(*run.db), c.kept) << "record " << c.damaged;
        // Three replies with records and one call that finds the end: damage causes neither a
        // repeated nor a dropped call.
        EXPECT_EQ(volume.enum_calls(), 4u);
    }
}

// The second call fails after f01 to f03 have arrived, and the result is still an error, not a
// partial database.
TEST(EnumerateMftTest, a_failed_call_fails_the_enumeration_with_the_system_text) {
    const std::pair<uint32_t, std::string> cases[] = {
        {5, "FSCTL_ENUM_USN_DATA failed: Access is denied. (Win32 error 5)"},
        {1, "FSCTL_ENUM_USN_DATA failed: Incorrect function. (Win32 error 1)"},
        {1117, "FSCTL_ENUM_USN_DATA failed: Unknown error. (Win32 error 1117)"},
    };
    for (const auto& [code, text] : cases) {
        SyntheticVolume volume('T', nine_files());
        volume.bytes_per_reply = kThreeRecordReply;
        volume.fail_at_call = 2;
        volume.fail_code = code;
        const Enumerated run = enumerate();
        ASSERT_FALSE(run.db.ok());
#ifdef _WIN32
        // The system's own words, which Wine words its own way.
        EXPECT_EQ(run.db.error(), "FSCTL_ENUM_USN_DATA failed: " + sys::os_error_text(static_cast<int>(code)));
#else
        EXPECT_EQ(run.db.error(), text);
#endif
        EXPECT_EQ(volume.open_handles(), 0);
    }
}

// One call is enough to notice that the returned start number is no higher than the one sent; a
// second would fetch the same records again.
TEST(EnumerateMftTest, a_start_number_that_does_not_advance_fails_instead_of_asking_forever) {
    SyntheticVolume volume('T', nine_files());
    volume.start_never_advances = true;
    const Enumerated run = enumerate();
    ASSERT_FALSE(run.db.ok());
    EXPECT_EQ(run.db.error(), "FSCTL_ENUM_USN_DATA failed: start number did not advance");
    EXPECT_EQ(volume.enum_calls(), 1u);
    EXPECT_EQ(volume.open_handles(), 0);
}

TEST(EnumerateMftTest, prints_one_progress_line_at_the_two_hundredth_call) {
    std::vector<SyntheticRecord> records{dir(5, 5, u".")};
    for (uint64_t i = 0; i < 250; ++i) records.push_back(file(16 + i, 5, u"f" + std::u16string(2, u'a' + i % 26)));
    SyntheticVolume volume('T', records);
    // Room for one record a reply: 251 records and the final call make 252. After call 200 the
    // root and 199 files have been read, which gives the counts in the progress line.
    volume.bytes_per_reply = 8 + 72;
    const Enumerated run = enumerate();
    ASSERT_TRUE(run.db.ok()) << run.db.error();
    EXPECT_EQ(volume.enum_calls(), 252u);
    std::vector<std::string> progress;
    for (const std::string& line : run.lines)
        if (line.starts_with("  [MFT]")) progress.push_back(line);
    EXPECT_EQ(progress, std::vector<std::string>{"  [MFT] iter 200, files: 199, dirs: 1"});
}

TEST(EnumerateMftTest, open_and_journal_query_failures_have_their_texts_and_close_the_handle) {
    {
        SyntheticVolume volume('T', nine_files());
        volume.open_error = 5;
        EXPECT_EQ(enumerate().db.error(), "CreateFileW failed (run as Administrator?)");
        // No volume is installed for Q, and that gives the same text as a refused open.
        EXPECT_EQ(enumerate('Q').db.error(), "CreateFileW failed (run as Administrator?)");
    }
    SyntheticVolume volume('T', nine_files());
    // The journal is queried after the volume is opened and before the first enumeration call, so
    // a failure here has a handle to close and no calls to count.
    volume.query_error = 1179;
    EXPECT_EQ(enumerate().db.error(), "FSCTL_QUERY_USN_JOURNAL failed");
    EXPECT_EQ(volume.open_handles(), 0);
    EXPECT_EQ(volume.enum_calls(), 0u);
}

}  // namespace
}  // namespace norvex
