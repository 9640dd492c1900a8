/*
 * Tests the journal layer from raw bytes upwards: parsing read replies, opening and naming a
 * volume, reading ranges of records, then checking cursors, checkpoint texts and root paths. The
 * parser tests build replies by hand and need no volume. Most others put a SyntheticVolume on
 * drive T, set its errors, hooks or damaged records ahead of the call they should affect, and go
 * through the public functions. Failures are mostly compared as whole JournalError values, so both
 * kind and wording are held fixed.
 */
#include "volume/journal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.hpp"
#include "support/synthetic_volume.hpp"
#include "sys/platform.hpp"

namespace norvex {
namespace {

using testing::RecordDamage;
using testing::SyntheticJournalRecord;
using testing::SyntheticVolume;

// Fills the upper 16 bits of a file number, where NTFS keeps the sequence number. Parsing has to
// mask them off, so 42 | kSequence must come back as 42.
constexpr uint64_t kSequence = uint64_t{0xFFFF} << 48;
constexpr uint32_t kCreate = 0x100;

// Copies the units as they lie in memory, which is little-endian on a little-endian host. The
// length is passed along because an ASCII name has a zero in every second byte.
std::string utf16le(std::u16string_view name) {
    return {reinterpret_cast<const char*>(name.data()), name.size() * 2};
}

// A reply starts with the next USN in 8 bytes, and the records follow directly.
std::string reply_prefix(int64_t next_usn) {
    std::string reply(8, '\0');
    usn::store(reply.data(), next_usn);
    return reply;
}

// A reply with one well-formed record, which edit then spoils in place (offsets are from the record's start).
template <class Edit>
std::string one_record_reply(std::u16string_view name, Edit edit) {
    std::string reply = reply_prefix(4096);
    usn::append_record({42 | kSequence, 5 | kSequence, 1024, 0, kCreate, 0x10}, utf16le(name), reply);
    // Skips the cursor. The pointer is taken after the append, which may have moved the buffer,
    // and edit may change bytes but not the length.
    edit(reply.data() + 8);
    return reply;
}

SyntheticJournalRecord created(uint64_t frn, std::u16string name) { return {frn, 5, std::move(name), kCreate}; }

TEST(JournalReply, parses_records_and_refuses_malformed_ones) {
    const auto keep = [](char*) {};
    struct Case {
        std::string name;
        std::string reply;
        std::string error;  // empty: parses
    };
    // A record has 60 fixed bytes before its name. Fewer than 60 bytes after the last record are
    // ignored, so tails of 1 and 59 bytes still parse. The record of "a" fills 64 bytes with
    // padding, so a length of 80 runs past the data. The name's length is at offset 56 and its
    // start at 58: for "ab", a start of 62 plus 4 bytes ends at 66, beyond the record's 64, and a
    // length of 3 is no whole number of UTF-16 units.
    const Case cases[] = {
        {"cursor alone", reply_prefix(77), ""},
        {"record", one_record_reply(u"a.txt", keep), ""},
        {"1-byte tail", one_record_reply(u"a.txt", keep) + std::string(1, '\x7F'), ""},
        {"59-byte tail", one_record_reply(u"a.txt", keep) + std::string(59, '\x7F'), ""},
        {"length below 60", one_record_reply(u"a", [](char* r) { usn::store(r, uint32_t{59}); }),
         "USN record 长度无效"},
        {"length past the data", one_record_reply(u"a", [](char* r) { usn::store(r, uint32_t{80}); }),
         "USN record 长度无效"},
        {"version 3", one_record_reply(u"a", [](char* r) { usn::store(r + 4, uint16_t{3}); }),
         "遇到不支持的 USN record 版本"},
        {"odd name length", one_record_reply(u"ab", [](char* r) { usn::store(r + 56, uint16_t{3}); }),
         "USN record 文件名范围无效"},
        {"name past the record", one_record_reply(u"ab", [](char* r) { usn::store(r + 58, uint16_t{62}); }),
         "USN record 文件名范围无效"},
    };
    for (const Case& c : cases) {
        auto batch = parse_journal_reply(c.reply);
        if (c.error.empty()) {
            ASSERT_TRUE(batch.ok()) << c.name << ": " << batch.error().message;
        } else {
            ASSERT_FALSE(batch.ok()) << c.name;
            EXPECT_EQ(batch.error(), JournalError::from_message(c.error)) << c.name;
        }
    }
    // Anything under 8 bytes cannot hold the cursor; exactly 8 is a valid reply without records,
    // as the first row above shows.
    for (size_t size = 0; size < 8; ++size)
        EXPECT_EQ(parse_journal_reply(std::string(size, '\0')).error().message, "USN journal 返回了不完整的 cursor");
}

// Attribute 0x10 marks a directory and 0x20 does not. The two records of file 42 stay separate and
// in order, and the negative cursor passes through unchanged.
TEST(JournalReply, record_fields_are_masked_converted_and_kept_in_order) {
    std::string reply = reply_prefix(-3);
    usn::append_record({42 | kSequence, 5 | kSequence, 0, 0, 0x80002000, 0x10}, utf16le(u"dir"), reply);
    // 0xD800 is half of a surrogate pair without its other half, so it turns into U+FFFD, the
    // bytes EF BF BD, and the letters around it are kept.
    usn::append_record({42, 7, 0, 0, 1, 0x20}, utf16le(u"x\xD800y"), reply);
    // Length 60 exactly and no name.
    const size_t at = reply.size();
    usn::append_record({9, 5, 0, 0, 2, 0}, "", reply);
    ASSERT_EQ(reply.size() - at, 64u);
    // The appended record is padded from 60 to 64 bytes. Setting its length to 60 and cutting the
    // last 4 bytes gives the shortest record that parses, ending exactly where the reply ends.
    usn::store(reply.data() + at, uint32_t{60});
    reply.resize(at + 60);

    auto batch = parse_journal_reply(reply);
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    EXPECT_EQ(batch->next_usn, -3);
    const std::vector<JournalRecord> expected = {
        {42, 5, "dir", 0x80002000, true},
        {42, 7, "x\xEF\xBF\xBDy", 1, false},
        {9, 5, "", 2, false},
    };
    EXPECT_EQ(batch->records, expected);
}

// The same Win32 code can mean different things at different steps: 1179 is UnsupportedFs when
// opening the volume but JournalGap when querying the journal, and code 1 becomes a gap only in
// the read. Access denied, code 5, is Permission throughout.
TEST(JournalVolume, failures_have_their_step_text_and_kind) {
    using Kind = JournalErrorKind;
    struct Case {
        uint32_t code;
        Kind open, identity, query, read;
    };
    const Case cases[] = {
        {5, Kind::Permission, Kind::Permission, Kind::Permission, Kind::Permission},
        {1, Kind::UnsupportedFs, Kind::UnsupportedFs, Kind::UnsupportedFs, Kind::JournalGap},
        {1179, Kind::UnsupportedFs, Kind::UnsupportedFs, Kind::JournalGap, Kind::JournalGap},
        {1181, Kind::UnsupportedFs, Kind::UnsupportedFs, Kind::JournalGap, Kind::JournalGap},
    };
    for (const Case& c : cases) {
        // Taken from the platform, so the expected texts follow whatever wording it gives for the
        // code.
        const std::string cause = ": " + sys::win32_error_text(c.code);
        SyntheticVolume volume('T', {});
        volume.information_error = c.code;
        EXPECT_EQ(read_volume_identity('T').error(), JournalError::make(c.identity, "读取卷身份失败" + cause));
        volume.query_error = c.code;
        volume.read_fail_at_call = 1;
        volume.read_fail_code = c.code;
        {
            // The block closes the handle before the open handles are counted below.
            auto handle = open_volume('T');
            ASSERT_TRUE(handle.ok());
            EXPECT_EQ(query_usn_journal(*handle).error(), JournalError::make(c.query, "查询 USN journal 失败" + cause));
            EXPECT_EQ(read_usn_journal(*handle, volume.journal.journal_id, 0, 0, 0).error(),
                      JournalError::make(c.read, "读取 USN journal 失败" + cause));
        }
        // Set last, because with this error no handle could be opened for the query and read
        // checks above.
        volume.open_error = c.code;
        EXPECT_EQ(open_volume('T').error(), JournalError::make(c.open, "打开卷失败" + cause));
        EXPECT_EQ(volume.open_handles(), 0);
    }
    SyntheticVolume volume('T', {});
    // No volume is set up as Q, and a missing drive is reported as UnsupportedFs too.
    EXPECT_EQ(open_volume('Q').error().kind, JournalErrorKind::UnsupportedFs);
}

TEST(JournalVolume, query_returns_the_whole_journal_record) {
    SyntheticVolume volume('T', {});
    // The seven values all differ, so two swapped fields would show up in the encoded bytes.
    volume.journal = {31, 8, 4096, 16, 1 << 30, 1 << 25, 1 << 20};
    auto handle = open_volume('T');
    ASSERT_TRUE(handle.ok());
    auto data = query_usn_journal(*handle);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(usn::encode_journal_data(*data), usn::encode_journal_data(volume.journal));
}

// The name ends at its first NUL and only ASCII letters are upper-cased, so é stays as it is. The
// serial is padded to eight hex digits: 255 becomes 000000FF. To count as NTFS the name must match
// in full, which "NTFSé" does not.
TEST(JournalVolume, identity_is_the_upper_cased_name_to_its_nul_and_the_serial) {
    SyntheticVolume volume('T', {});
    struct Case {
        std::string name;
        uint32_t serial;
        std::string identity;
        bool ntfs;
    };
    const Case cases[] = {
        {"NTFS", 255, "NTFS:000000FF", true},
        {std::string("ntfs\0junk", 9), 0xDEADBEEF, "NTFS:DEADBEEF", true},
        {"exFAT", 0, "EXFAT:00000000", false},
        {"Ntfsé", 1, "NTFSé:00000001", false},
        {"", 1, ":00000001", false},
    };
    for (const Case& c : cases) {
        volume.file_system_name = c.name;
        volume.serial_number = c.serial;
        // Asked with a lower-case letter here and an upper-case one below; both must reach the
        // same volume.
        EXPECT_EQ(read_volume_identity('t').value(), c.identity);
        auto ntfs = ntfs_volume_identity('T');
        if (c.ntfs) {
            EXPECT_EQ(ntfs.value(), c.identity);
        } else {
            EXPECT_EQ(ntfs.error(), JournalError::make(JournalErrorKind::UnsupportedFs, "卷文件系统不支持 USN journal"));
        }
    }
    EXPECT_TRUE(ensure_same_volume_identity("NTFS:000000FF", "NTFS:000000FF").ok());
    // Identities are compared as plain text, so ff and FF count as two volumes although the number
    // is the same. This works because the serial is written in upper case.
    EXPECT_EQ(ensure_same_volume_identity("NTFS:000000FF", "NTFS:000000ff").error(),
              JournalError::make(JournalErrorKind::VolumeChanged, "卷身份已变化，不能复用旧 checkpoint"));
}

// No synthetic volume here: on POSIX, drive C stands for the host's root, whose file system is
// expected not to be NTFS. The identity can be read, but the NTFS check refuses it.
TEST(JournalVolume, the_host_volume_here_has_an_identity_but_no_journal) {
    if (sys::kPlatformName == "win32") GTEST_SKIP() << "drive C is the host root only on POSIX";
    auto identity = read_volume_identity('C');
    ASSERT_TRUE(identity.ok()) << identity.error().message;
    EXPECT_FALSE(identity->starts_with("NTFS:")) << *identity;
    EXPECT_EQ(ntfs_volume_identity('c').error(),
              JournalError::make(JournalErrorKind::UnsupportedFs, "卷文件系统不支持 USN journal"));
}

// Errors from this function carry only their text and no kind. The root comes back with an
// upper-case letter, so "t:\" and "T:\" share one cache identity.
TEST(JournalVolume, cache_identity_of_a_whole_volume_root) {
    SyntheticVolume volume('T', {});
    volume.serial_number = 255;
    auto identity = cache_identity_for_volume("t:\\");
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(identity->normalized_root, "T:\\");
    EXPECT_EQ(identity->volume_identity, "NTFS:000000FF");
    EXPECT_EQ(identity->exclude_rules_hash, "cbf29ce484222325");

    EXPECT_EQ(cache_identity_for_volume("/home").error(), "Windows 增量同步需要单个盘符根路径");
    // Nothing is set up as Q, so the identity step fails with Win32 code 2 and its text is passed
    // on.
    EXPECT_EQ(cache_identity_for_volume("Q:\\").error(), "读取卷身份失败: " + sys::win32_error_text(2));
}

TEST(JournalRead, reads_a_range_until_the_target_and_reports_the_cursor_reached) {
    SyntheticVolume volume('T', {});
    volume.journal.next_usn = 1 << 20;
    const int64_t first = volume.append_journal_record(created(16, u"a"));
    const int64_t second = volume.append_journal_record(created(17, u"b"));
    volume.append_journal_record(created(18, u"c"));
    auto handle = open_volume('T');
    ASSERT_TRUE(handle.ok());
    const uint64_t id = volume.journal.journal_id;

    // Starting at or past the target needs no read at all. The cursor stays at start, 1000 beyond
    // the target in the second pass, and is not pulled back to it.
    for (const int64_t start : {second, second + 1000}) {
        auto nothing = read_journal_range(*handle, id, second, start);
        ASSERT_TRUE(nothing.ok());
        EXPECT_TRUE(nothing->records.empty());
        EXPECT_EQ(nothing->cursor, start);
    }
    EXPECT_EQ(volume.read_calls(), 0u);

    // The one read that reaches the target returns a record past it; the cursor says where they end.
    auto range = read_journal_range(*handle, id, second, first);
    ASSERT_TRUE(range.ok()) << range.error().message;
    ASSERT_EQ(range->records.size(), 3u);
    EXPECT_EQ(range->records[2].name, "c");
    EXPECT_EQ(range->cursor, volume.journal.next_usn);
    EXPECT_EQ(volume.read_calls(), 1u);
}

// A name of 100 units takes 200 bytes, so a record has at least 260 bytes and 20,000 of them at
// least 5.2 million, more than one read returns.
TEST(JournalRead, a_gap_longer_than_one_read_takes_several) {
    SyntheticVolume volume('T', {});
    const int64_t start = volume.journal.next_usn;
    const std::u16string long_name(100, u'n');
    for (uint64_t frn = 16; frn < 16 + 20'000; ++frn) volume.append_journal_record(created(frn, long_name));
    auto handle = open_volume('T');
    ASSERT_TRUE(handle.ok());
    auto range = read_journal_range(*handle, volume.journal.journal_id, volume.journal.next_usn, start);
    ASSERT_TRUE(range.ok()) << range.error().message;
    EXPECT_EQ(range->records.size(), 20'000u);
    // Together with the count, this shows that nothing was lost or read twice where one read ends
    // and the next begins.
    EXPECT_EQ(range->records.back().frn, 16u + 19'999u);
    EXPECT_EQ(range->cursor, volume.journal.next_usn);
    // A lower bound only, so the size of a read may shrink without breaking the test.
    EXPECT_GE(volume.read_calls(), 5u);
}

TEST(JournalRead, fails_without_records_when_a_read_does_not_advance_or_breaks) {
    struct Case {
        std::string name;
        std::function<void(SyntheticVolume&)> setup;
        std::string error;
    };
    // The cursor needs 8 bytes, so a reply cut to 5 fails before any record is looked at. The last
    // two rows damage nothing: raising the lowest valid USN puts the start before the journal's
    // beginning, code 1181, and a new journal ID makes the old one an invalid parameter, code 87.
    const Case cases[] = {
        {"no advance", [](SyntheticVolume& v) { v.read_never_advances = true; }, "USN cursor 没有前进"},
        {"short reply", [](SyntheticVolume& v) { v.read_reply_limit = 5; }, "USN journal 返回了不完整的 cursor"},
        {"version 3", [](SyntheticVolume& v) { v.append_journal_record({20, 5, u"x", 1, 0, RecordDamage::version_3}); },
         "遇到不支持的 USN record 版本"},
        {"length 59", [](SyntheticVolume& v) { v.append_journal_record({20, 5, u"x", 1, 0, RecordDamage::short_length}); },
         "USN record 长度无效"},
        {"length past the data",
         [](SyntheticVolume& v) { v.append_journal_record({20, 5, u"x", 1, 0, RecordDamage::length_past_end}); },
         "USN record 长度无效"},
        {"odd name length",
         [](SyntheticVolume& v) { v.append_journal_record({20, 5, u"x", 1, 0, RecordDamage::odd_name_length}); },
         "USN record 文件名范围无效"},
        {"name past the record",
         [](SyntheticVolume& v) { v.append_journal_record({20, 5, u"x", 1, 0, RecordDamage::name_past_record}); },
         "USN record 文件名范围无效"},
        {"purged", [](SyntheticVolume& v) { v.journal.lowest_valid_usn = v.journal.next_usn; },
         "读取 USN journal 失败: " + sys::win32_error_text(1181)},
        {"journal replaced", [](SyntheticVolume& v) { v.journal.journal_id += 1; },
         "读取 USN journal 失败: " + sys::win32_error_text(87)},
    };
    for (const Case& c : cases) {
        SyntheticVolume volume('T', {});
        const uint64_t id = volume.journal.journal_id;
        const int64_t start = volume.journal.next_usn;
        volume.append_journal_record(created(16, u"a"));
        // Taken before setup runs. A damaged record is appended behind the target, but the reply
        // that covers the good record brings it along, and then the whole range fails, the good
        // record included.
        const int64_t target = volume.journal.next_usn;
        c.setup(volume);
        auto handle = open_volume('T');
        ASSERT_TRUE(handle.ok());
        auto range = read_journal_range(*handle, id, target, start);
        ASSERT_FALSE(range.ok()) << c.name;
        EXPECT_EQ(range.error(), JournalError::from_message(c.error)) << c.name;
    }
}

// The query fixes the target, and "late" arrives only after it. The read returns it all the same
// and moves the cursor past the queried end, so a later read from that cursor does not meet it
// again. The 59 extra bytes are too few for a record and are dropped.
TEST(JournalRead, tail_bytes_and_records_added_between_calls) {
    SyntheticVolume volume('T', {});
    const int64_t start = volume.journal.next_usn;
    volume.append_journal_record(created(16, u"a"));
    volume.read_tail_bytes = 59;
    volume.after_call = [&](sys::VolumeControl code) {
        if (code == sys::VolumeControl::query_journal) volume.append_journal_record(created(17, u"late"));
    };
    auto handle = open_volume('T');
    ASSERT_TRUE(handle.ok());
    auto data = query_usn_journal(*handle);
    ASSERT_TRUE(data.ok());
    auto range = read_journal_range(*handle, data->journal_id, data->next_usn, start);
    ASSERT_TRUE(range.ok()) << range.error().message;
    ASSERT_EQ(range->records.size(), 2u);
    EXPECT_EQ(range->records[1].name, "late");
    EXPECT_GT(range->cursor, data->next_usn);
}

TEST(JournalRead, a_read_held_by_the_volume_sees_records_added_meanwhile) {
    SyntheticVolume volume('T', {});
    const int64_t start = volume.journal.next_usn;
    volume.append_journal_record(created(16, u"a"));
    volume.blocked_read_call = 1;
    auto handle = open_volume('T');
    ASSERT_TRUE(handle.ok());
    std::optional<JournalResult<JournalBatch>> batch;
    // From here to the join only EXPECT is used: an ASSERT would leave the function while the
    // thread is still joinable, and std::thread then terminates the process.
    std::thread reader([&] { batch.emplace(read_usn_journal(*handle, volume.journal.journal_id, start, 1, 1)); });
    // Without this wait, the second record might be appended before the read begins, and the test
    // would no longer cover a read that is already waiting.
    volume.wait_for_blocked_read();
    // The reader writes batch only after its read returns, and that read is still held; the next
    // look at batch comes after the join.
    EXPECT_FALSE(batch.has_value());
    volume.append_journal_record(created(17, u"b"));
    volume.release_blocked_read();
    reader.join();
    ASSERT_TRUE(batch->ok());
    EXPECT_EQ((*batch)->records.size(), 2u);
    EXPECT_EQ((*batch)->next_usn, volume.journal.next_usn);
}

// The live journal has ID 7 and runs from 100 to 200, both ends included. A cursor at 200 is valid
// and simply has nothing to read yet, while 99 and 201 lie just outside.
TEST(JournalCursor, must_lie_within_the_live_journal) {
    struct Case {
        uint64_t journal_id;
        int64_t usn;
        std::string error;
    };
    const Case cases[] = {
        {7, 100, ""}, {7, 200, ""}, {7, 150, ""},
        {7, 99, "USN cursor 已回卷或超出当前 journal"}, {7, 201, "USN cursor 已回卷或超出当前 journal"},
        {8, 150, "USN journal ID 已变化"},
    };
    for (const Case& c : cases) {
        auto valid = validate_cursor_against_journal(c.journal_id, c.usn, 7, 100, 200);
        if (c.error.empty()) {
            EXPECT_TRUE(valid.ok()) << c.usn;
        } else {
            ASSERT_FALSE(valid.ok()) << c.usn;
            EXPECT_EQ(valid.error(), JournalError::from_message(c.error)) << c.usn;
        }
    }
}

// The ID is hex and the USN decimal, both with an optional plus and with nothing else before or
// after the digits. Size is judged by value, not by length: 24 digits with leading zeros still
// give 31, while a 1 followed by 16 zeros is 2^64 and no longer fits. The last row has junk in
// both texts and still reports the version, so the version is checked before either is parsed.
TEST(JournalCheckpoint, parses_the_cursor_texts_format_version_first) {
    struct Case {
        std::string journal_id;
        std::string next_usn;
        uint32_t version;
        std::optional<JournalCursor> cursor;
        JournalError error;
    };
    const JournalError bad_id = JournalError::from_message("checkpoint journal ID 无效");
    const JournalError bad_usn = JournalError::from_message("checkpoint USN cursor 无效");
    const JournalError bad_version =
        JournalError::make(JournalErrorKind::CacheIncompatible, "checkpoint index format 不兼容");
    const Case cases[] = {
        {"+" + std::string(22, '0') + "1f", "-5", 4, JournalCursor{31, -5}, {}},
        {"FFFFFFFFFFFFFFFF", "+9223372036854775807", 4, JournalCursor{UINT64_MAX, INT64_MAX}, {}},
        {"0", "-9223372036854775808", 4, JournalCursor{0, INT64_MIN}, {}},
        {"0x1F", "0", 4, std::nullopt, bad_id},
        {"", "0", 4, std::nullopt, bad_id},
        {"+", "0", 4, std::nullopt, bad_id},
        {"-", "0", 4, std::nullopt, bad_id},
        {"-1F", "0", 4, std::nullopt, bad_id},
        {"+-1F", "0", 4, std::nullopt, bad_id},
        {"1G", "0", 4, std::nullopt, bad_id},
        {" 1F", "0", 4, std::nullopt, bad_id},
        {"10000000000000000", "0", 4, std::nullopt, bad_id},
        {"1F", "5.0", 4, std::nullopt, bad_usn},
        {"1F", "", 4, std::nullopt, bad_usn},
        {"1F", "+-5", 4, std::nullopt, bad_usn},
        {"1F", "9223372036854775808", 4, std::nullopt, bad_usn},
        {"1F", "1e3", 4, std::nullopt, bad_usn},
        {"junk", "junk", 3, std::nullopt, bad_version},
    };
    for (const Case& c : cases) {
        VolumeIndexCheckpoint checkpoint{"NTFS:000000FF", c.journal_id, c.next_usn, "g-0", c.version};
        auto cursor = parse_checkpoint_cursor(checkpoint);
        if (c.cursor) {
            ASSERT_TRUE(cursor.ok()) << c.journal_id << " " << c.next_usn;
            EXPECT_EQ(*cursor, *c.cursor);
        } else {
            ASSERT_FALSE(cursor.ok()) << c.journal_id << " " << c.next_usn;
            EXPECT_EQ(cursor.error(), c.error) << c.journal_id << " " << c.next_usn;
        }
    }
}

// The ID is padded to 16 upper-case hex digits, 31 giving 000000000000001F, and the USN is written
// in decimal. The written version is 4, the one the parser accepts.
TEST(JournalCheckpoint, to_checkpoint_writes_the_texts_a_cursor_parses_back) {
    const VolumeIndexCheckpoint checkpoint = to_checkpoint({"NTFS:000000FF", 31, 1024}, "g-1");
    EXPECT_EQ(checkpoint, (VolumeIndexCheckpoint{"NTFS:000000FF", "000000000000001F", "1024", "g-1", 4}));
    EXPECT_EQ(parse_checkpoint_cursor(checkpoint).value(), (JournalCursor{31, 1024}));
    // The largest ID fills the 16 digits without padding, so the text has the same width for any
    // ID.
    EXPECT_EQ(to_checkpoint({"", UINT64_MAX, -1}, "g").journal_id, "FFFFFFFFFFFFFFFF");
}

// A root needs an ASCII letter and a colon, and the letter comes back in upper case. It names a
// whole volume only if nothing but slashes follows, in either direction and any number. The é
// takes two bytes in UTF-8, so no colon follows its first byte, which is no ASCII letter either.
TEST(JournalRoot, drive_letters_and_whole_volume_roots) {
    struct Case {
        std::string root;
        std::optional<char> letter;
        std::optional<char> whole_volume;
    };
    const Case cases[] = {
        {"d:", 'D', 'D'},          {"D:/", 'D', 'D'},         {"c:\\\\//", 'C', 'C'},
        {"D:\\data", 'D', std::nullopt}, {"C:\\Users", 'C', std::nullopt}, {"5:\\", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt}, {"C", std::nullopt, std::nullopt}, {"/tmp", std::nullopt, std::nullopt},
        {"é:", std::nullopt, std::nullopt},
    };
    const JournalError needs_letter =
        JournalError::make(JournalErrorKind::UnsupportedFs, "Windows 增量同步需要单个盘符根路径");
    const JournalError not_whole = JournalError::make(JournalErrorKind::UnsupportedFs, "USN 增量同步只适用于完整卷根路径");
    for (const Case& c : cases) {
        auto letter = parse_drive_letter(c.root);
        auto whole = whole_volume_drive_letter(c.root);
        if (c.letter) {
            EXPECT_EQ(letter.value(), *c.letter) << c.root;
        } else {
            EXPECT_EQ(letter.error(), needs_letter) << c.root;
        }
        if (c.whole_volume) {
            EXPECT_EQ(whole.value(), *c.whole_volume) << c.root;
        } else {
            // A root without a drive letter keeps the letter error here as well; the whole-volume
            // error appears only once a letter has been found.
            EXPECT_EQ(whole.error(), c.letter ? not_whole : needs_letter) << c.root;
        }
    }
}

}  // namespace
}  // namespace norvex
