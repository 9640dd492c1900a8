/*
 * Drives the journal reader that takes its changes from JSON files in a directory, directly
 * through read_scripted_journal and through JournalSource. Each batch file is named after the
 * cursor it starts at and holds the next cursor and its records, so a read follows a chain such as
 * 0.json to 10.json until no file has the cursor's name, a batch fails or the change limit is
 * reached. The fixture sets the environment that makes a directory count as a test volume, and
 * keeps the pending renames that successive reads share. Tests write batches first, then read from
 * a checkpoint and compare changes, position and leftover old names.
 */
#include "volume/scripted_journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/wine.hpp"
#include "sys/fault.hpp"
#include "volume/journal_source.hpp"

namespace norvex {
namespace {

using testing::ScratchDir;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCreate = kReasonFileCreate;

// Writes the batch for cursor under a temporary name and renames it into place, as a test journal must.
void write_batch(const std::string& dir, int64_t cursor, const std::string& json) {
    // The temporary name does not end in .json, so a reader looking for the cursor's file cannot
    // meet a half-written one. The rename stays within one directory and replaces an earlier batch
    // for the same cursor, which several tests use to rewrite a batch.
    const std::string tmp = sys::join_path(dir, std::to_string(cursor) + ".json.tmp");
    testing::write_file(tmp, json);
    std::filesystem::rename(tmp, sys::join_path(dir, std::to_string(cursor) + ".json"));
}

// The name goes into the JSON unescaped, so callers pass it already escaped: the C++ literal
// "a\\\\b" is a\\b in the file and a\b once parsed. The parent is fixed at 5 and the entry is a
// file.
std::string record_json(uint64_t frn, std::string_view name, uint32_t reason) {
    return R"({"frn":)" + std::to_string(frn) + R"(,"parent_frn":5,"name":")" + std::string(name) +
           R"(","reason":)" + std::to_string(reason) + R"(,"is_dir":false})";
}

std::string batch_json(int64_t next_usn, const std::vector<std::string>& records) {
    std::string json = R"({"next_usn":)" + std::to_string(next_usn) + R"(,"records":[)";
    // The comma goes before each record but the first, so an empty list still gives a valid
    // "records":[].
    for (size_t i = 0; i < records.size(); ++i) json += (i ? "," : "") + records[i];
    return json + "]}";
}

// A scratch test configuration: a volume directory and a journal directory, with the environment set.
class ScriptedJournal : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "vol");
        std::filesystem::create_directories(journal_dir);
        env.set("_MFT_TEST_PIPE_SUFFIX", "ab-1");
        // Not empty: Windows keeps no variable set to an empty value.
        env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
        env.set("_MFT_TEST_JOURNAL_DIR", journal_dir);
        // Cleared so that a value from the surrounding environment cannot cut short the waits that
        // are timed below.
        env.set("_MFT_TEST_JOURNAL_IMMEDIATE_IDLE", std::nullopt);
    }

    // Matches the fixture's volume and journal id, so a read from it can be refused for its cursor
    // or its batches but not for its identity.
    VolumeIndexCheckpoint checkpoint(int64_t next_usn) const {
        return to_checkpoint({volume.volume_identity, kTestJournalId, next_usn}, "g-0");
    }

    // wait is in seconds; 0 takes what is there and returns. Each call works on the fixture's
    // pending map, so old names left by one read are seen by the next.
    JournalResult<ScriptedJournalRead> read(int64_t from, uint64_t wait = 0) {
        return read_scripted_journal(volume, checkpoint(from), wait, pending);
    }

    // The order of the members matters: journal_dir and volume are built from the ones above them,
    // and destruction in reverse restores the environment before the scratch directory goes.
    ScratchDir scratch;
    std::string journal_dir = scratch / "journal";
    test::ScopedEnv env;
    // The identity comes from the pipe suffix set in SetUp, in upper case: "ab-1" gives
    // NTFS:TEST-AB-1.
    TestVolume volume{journal_dir, "NTFS:TEST-AB-1"};
    PendingRenames pending;
};

// The fixture's configuration is accepted as it stands, and each refusal spoils one condition of
// it, so a case can fail for no other reason than the one it names.
TEST_F(ScriptedJournal, test_volume_needs_every_condition_in_turn) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine cannot make symbolic links";
    const std::string root = testing::on_drive_c(scratch / "vol");
    // Both links lead to directories that would be accepted under their own names; being a link is
    // the sole ground for refusal.
    std::filesystem::create_directory_symlink(journal_dir, scratch / "journal-link");
    std::filesystem::create_directory_symlink(scratch / "vol", scratch / "vol-link");
    struct Case {
        std::string name;
        std::function<void(test::ScopedEnv&)> change;
        std::string root;
    };
    const Case refusals[] = {
        {"no test suffix", [](test::ScopedEnv& e) { e.set("_MFT_TEST_PIPE_SUFFIX", std::nullopt); }, root},
        {"invalid test suffix", [](test::ScopedEnv& e) { e.set("_MFT_TEST_PIPE_SUFFIX", "a b"); }, root},
        {"no cache root", [](test::ScopedEnv& e) { e.set("_MFT_TEST_CACHE_ROOT", std::nullopt); }, root},
        {"whole volume", [](test::ScopedEnv&) {}, "C:\\"},
        {"whole volume, slashes", [](test::ScopedEnv&) {}, "c:/\\"},
        {"no journal dir", [](test::ScopedEnv& e) { e.set("_MFT_TEST_JOURNAL_DIR", std::nullopt); }, root},
        {"journal dir missing", [&](test::ScopedEnv& e) { e.set("_MFT_TEST_JOURNAL_DIR", scratch / "none"); }, root},
        {"journal dir a link",
         [&](test::ScopedEnv& e) { e.set("_MFT_TEST_JOURNAL_DIR", scratch / "journal-link"); }, root},
        {"root missing", [](test::ScopedEnv&) {}, root + "-none"},
        {"root a link", [](test::ScopedEnv&) {}, scratch / "vol-link"},
        {"root a file", [&](test::ScopedEnv&) { scratch.write("file", "x"); }, scratch / "file"},
        {"root on a drive without a host directory", [](test::ScopedEnv&) {}, "Q:\\vol"},
    };
    for (const Case& c : refusals) {
        // Lives for one pass of the loop, so its change is undone before the next case starts from
        // the full configuration.
        test::ScopedEnv changed;
        c.change(changed);
        EXPECT_EQ(isolated_test_volume(c.root), std::nullopt) << c.name;
    }
    // The same directory is accepted in three spellings: on drive C:, as a host path and with a
    // trailing separator. All give the same volume.
    for (const std::string& accepted : {root, scratch / "vol", root + "\\"})
        EXPECT_EQ(isolated_test_volume(accepted), (TestVolume{journal_dir, "NTFS:TEST-AB-1"})) << accepted;
}

// The chain runs 0 to 10 to 25 and ends because there is no 25.json.
TEST_F(ScriptedJournal, reads_chained_batches_and_leaves_them_in_place) {
    write_batch(journal_dir, 0, batch_json(10, {record_json(16, "a", kCreate), record_json(17, "b", kCreate)}));
    write_batch(journal_dir, 10, batch_json(25, {record_json(18, "c", kCreate)}));
    // The second pass must return the same as the first; a reader that deleted or renamed the
    // batches it had read would find nothing.
    for (int pass = 0; pass < 2; ++pass) {
        auto result = read(0);
        ASSERT_TRUE(result.ok()) << result.error().message;
        const std::vector<UsnChange> expected = {
            {UsnChange::Create{16, 5, "a", false}},
            {UsnChange::Create{17, 5, "b", false}},
            {UsnChange::Create{18, 5, "c", false}},
        };
        EXPECT_EQ(result->changes, expected);
        EXPECT_EQ(result->position, (JournalPosition{"NTFS:TEST-AB-1", kTestJournalId, 25}));
        EXPECT_EQ(result->lowest_valid_usn, 0);
    }
    auto from_middle = read(10);
    ASSERT_TRUE(from_middle.ok());
    EXPECT_EQ(from_middle->changes.size(), 1u);
    // A cursor with no batch is the normal end of the journal, not an error: the read succeeds
    // with no changes and keeps its position.
    auto at_end = read(25);
    ASSERT_TRUE(at_end.ok());
    EXPECT_TRUE(at_end->changes.empty());
    EXPECT_EQ(at_end->position.next_usn, 25);
}

TEST_F(ScriptedJournal, reads_the_array_forms_and_skips_unknown_keys) {
    // A record may be an array in the order frn, parent_frn, name, reason, is_dir, or an object
    // with its keys in any order; one batch may mix the two. The cursor may be negative, so this
    // file is -4.json, and its next_usn of 0 leads on to 0.json.
    write_batch(journal_dir, -4, R"({"comment":"x","records":[[5,1,"n",256,false],)" +
                                     std::string(R"({"is_dir":true,"extra":[1],"reason":256,"name":"d","parent_frn":1,"frn":6}],)") +
                                     R"("next_usn":0})");
    // The batch itself may be an array too, next_usn first and then the records, and white space
    // after it is allowed.
    write_batch(journal_dir, 0, R"([7,[[9,1,"m",256,true]]])" "\n\r\t ");
    auto result = read(-4);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const std::vector<UsnChange> expected = {
        {UsnChange::Create{5, 1, "n", false}},
        {UsnChange::Create{6, 1, "d", true}},
        {UsnChange::Create{9, 1, "m", true}},
    };
    EXPECT_EQ(result->changes, expected);
    EXPECT_EQ(result->position.next_usn, 7);
}

// No batch is written, so a checkpoint that got past these checks would give a successful empty
// read. A foreign journal id and a foreign volume share one error of kind VolumeChanged; a cursor
// that is not a number has a different one.
TEST_F(ScriptedJournal, refuses_another_journal_or_volume_and_a_bad_checkpoint) {
    const JournalError changed =
        JournalError::make(JournalErrorKind::VolumeChanged, "scripted journal checkpoint 与隔离测试卷不匹配");
    EXPECT_EQ(read_scripted_journal(volume, to_checkpoint({volume.volume_identity, 31, 0}, "g"), 0, pending).error(),
              changed);
    EXPECT_EQ(read_scripted_journal(volume, to_checkpoint({"NTFS:TEST-AB-2", kTestJournalId, 0}, "g"), 0, pending)
                  .error(),
              changed);
    VolumeIndexCheckpoint bad = checkpoint(0);
    bad.next_usn = "x";
    EXPECT_EQ(read_scripted_journal(volume, bad, 0, pending).error(),
              JournalError::from_message("checkpoint USN cursor 无效"));
}

// Each case overwrites 0.json and must fail the read as a JournalGap. Messages are compared by
// their beginning, because for some cases the JSON parser's own detail follows.
TEST_F(ScriptedJournal, a_broken_or_stuck_batch_fails_the_read) {
    struct Case {
        std::string json;
        std::string error;
    };
    const std::string kNotAName = "scripted journal batch 无效: invalid value for field `name`: not a file name";
    // The number cases lie one past their type: 4294967296 is 2^32, too large for a 32-bit reason,
    // and 9223372036854775808 is 2^63, too large for a signed 64-bit cursor. A single bad name
    // fails the whole batch, even after a good record. A next_usn equal to or below the batch's
    // own cursor is refused, since following it would read the same file again without end.
    const Case cases[] = {
        {"{", "scripted journal batch 无效: "},
        {batch_json(10, {}) + " x", "scripted journal batch 无效: "},
        {R"({"next_usn":10})", "scripted journal batch 无效: missing field `records`"},
        {R"({"next_usn":10,"next_usn":11,"records":[]})", "scripted journal batch 无效: duplicate field `next_usn`"},
        {R"([10])", "scripted journal batch 无效: invalid length 1"},
        {R"({"next_usn":10,"records":[[1,2,"n",256]]})", "scripted journal batch 无效: invalid length 4"},
        {R"({"next_usn":10,"records":[[1,2,"n",4294967296,false]]})", "scripted journal batch 无效: "},
        {R"({"next_usn":9223372036854775808,"records":[]})", "scripted journal batch 无效: "},
        {batch_json(10, {record_json(16, "a\\\\b", kCreate)}), kNotAName},
        {batch_json(10, {record_json(16, "a/b", kCreate)}), kNotAName},
        {batch_json(10, {record_json(16, "a\\u0000b", kCreate)}), kNotAName},
        {batch_json(10, {record_json(16, ".", kCreate)}), kNotAName},
        {batch_json(10, {record_json(16, "ok", kCreate), record_json(17, "..", kCreate)}), kNotAName},
        {batch_json(0, {}), "scripted journal cursor 没有前进"},
        {batch_json(-1, {}), "scripted journal cursor 没有前进"},
    };
    for (const Case& c : cases) {
        write_batch(journal_dir, 0, c.json);
        auto result = read(0);
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error().kind, JournalErrorKind::JournalGap);
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    }
}

// A batch is a test's device, never that large: one past the cap fails at once, before it is read (the
// sparse files take no disk, but reading one would take its whole size in memory).
TEST_F(ScriptedJournal, a_batch_file_past_64_mib_fails_before_it_is_read) {
    constexpr uint64_t kCap = uint64_t{64} << 20;
    const std::string path = sys::join_path(journal_dir, "0.json");
    for (const uint64_t size : {uint64_t{8} << 30, kCap + 1}) {
        // Emptied first, then extended by resize_file, which fills with zero bytes and writes no
        // data of its own.
        testing::write_file(path, "");
        std::filesystem::resize_file(path, size);
        auto result = read(0);
        ASSERT_FALSE(result.ok()) << size;
        EXPECT_EQ(result.error().kind, JournalErrorKind::JournalGap);
        // The path as the reader joins it, whose separators differ from the test's on Windows.
        EXPECT_TRUE(result.error().message.starts_with("scripted journal batch 超过 64 MiB 上限: ") &&
                    result.error().message.ends_with("0.json"))
            << result.error().message;
    }
    // At the cap it is read, and judged as any batch.
    std::filesystem::resize_file(path, kCap);
    auto result = read(0);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("scripted journal batch 无效: ")) << result.error().message;
}

TEST_F(ScriptedJournal, pending_old_names_are_dropped_and_reported_on_success_and_kept_on_failure) {
    write_batch(journal_dir, 0, batch_json(10, {record_json(42, "old", kReasonRenameOldName)}));
    // Stands for an old name left by an earlier read. It must be reported together with the one
    // this batch brings, and neither counts as a change.
    pending[7].push_back({7, 5, "earlier", kReasonRenameOldName, false});
    auto result = read(0);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->changes.empty());
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(result->unpaired_old_names, (std::vector<JournalRecord>{{7, 5, "earlier", kReasonRenameOldName, false},
                                                                       {42, 5, "old", kReasonRenameOldName, false}}));

    // The first read emptied pending, so the 42 found after the failure was put there by this
    // second read of 0.json, before 10.json broke it off.
    write_batch(journal_dir, 10, "not json");
    auto failed = read(0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(pending.count(42), 1u);
}

// Goes through JournalSource, the interface above the reader. Without a second argument catch_up
// succeeds despite a lone old name and returns it in unpaired_old_names.
TEST_F(ScriptedJournal, the_source_of_the_test_volume_starts_at_zero_and_reports_what_a_catch_up_dropped) {
    const JournalSource source = JournalSource::of(testing::on_drive_c(scratch / "vol"));
    EXPECT_TRUE(source.has_journal());
    EXPECT_EQ(source.position_before_scan().value(), (JournalPosition{"NTFS:TEST-AB-1", kTestJournalId, 0}));

    write_batch(journal_dir, 0,
                batch_json(10, {record_json(100, "new.txt", kCreate), record_json(42, "old", kReasonRenameOldName)}));
    auto caught_up = source.catch_up(checkpoint(0));
    ASSERT_TRUE(caught_up) << caught_up.error().message;
    EXPECT_EQ(caught_up->changes.size(), 1u);
    EXPECT_EQ(caught_up->position, (JournalPosition{"NTFS:TEST-AB-1", kTestJournalId, 10}));
    EXPECT_EQ(caught_up->unpaired_old_names,
              (std::vector<JournalRecord>{{42, 5, "old", kReasonRenameOldName, false}}));

    // A worker's read: the batch there now, its pending renames emptied.
    pending[7].push_back({7, 5, "earlier", kReasonRenameOldName, false});
    // Reads the same batch again from 0, so record 42 joins the earlier 7 in pending; both must be
    // gone afterwards.
    auto batch = source.next_batch(checkpoint(0), pending);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->changes.size(), 1u);
    EXPECT_EQ(batch->journal_id, kTestJournalId);
    EXPECT_EQ(batch->next_usn, 10);
    EXPECT_TRUE(pending.empty());
}

// With refuse, a catch-up that ends while an old name still waits is an error; with report, the
// same read succeeds and hands the name back.
TEST_F(ScriptedJournal, a_catch_up_that_refuses_unpaired_old_names_pairs_across_batches_and_fails_on_a_lone_one) {
    using Unpaired = JournalSource::UnpairedOldNames;
    const JournalSource source = JournalSource::of(testing::on_drive_c(scratch / "vol"));
    const JournalError unpaired = JournalError::from_message(std::string(kUnpairedRenameOld));

    // The two halves of a rename in two batch files make one rename.
    write_batch(journal_dir, 0, batch_json(10, {record_json(42, "old", kReasonRenameOldName)}));
    write_batch(journal_dir, 10, batch_json(20, {record_json(42, "new", kReasonRenameNewName)}));
    auto paired = source.catch_up(checkpoint(0), Unpaired::refuse);
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(paired->changes, (std::vector<UsnChange>{{UsnChange::Rename{42, 5, "old", 5, "new", false}}}));
    EXPECT_EQ(paired->position.next_usn, 20);

    // An old name still waiting for its new one when the journal ends.
    write_batch(journal_dir, 20, batch_json(30, {record_json(43, "lone", kReasonRenameOldName)}));
    auto lone = source.catch_up(checkpoint(0), Unpaired::refuse);
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error(), unpaired);
    EXPECT_TRUE(source.catch_up(checkpoint(0), Unpaired::report));

    // The change limit ends the read between the halves: the second file is never read.
    std::vector<std::string> many;
    // Starts a separate chain at 100. The loop runs one past the limit, and the old name after it
    // adds no change, so this batch alone ends the read at 110 with 44 unpaired, although its new
    // name lies in the next file.
    for (size_t i = 0; i <= kScriptedReadChangeLimit; ++i) many.push_back(record_json(1000 + i, "f", kCreate));
    many.push_back(record_json(44, "old", kReasonRenameOldName));
    write_batch(journal_dir, 100, batch_json(110, many));
    write_batch(journal_dir, 110, batch_json(120, {record_json(44, "new", kReasonRenameNewName)}));
    auto capped = source.catch_up(checkpoint(100), Unpaired::refuse);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), unpaired);
    auto reported = source.catch_up(checkpoint(100), Unpaired::report);
    ASSERT_TRUE(reported);
    // The position is that of the last batch read, so a later read from 110 would still find the
    // new name.
    EXPECT_EQ(reported->position.next_usn, 110);
}

// Two kinds of failure on the second file are kept apart. If it exists but cannot be opened, the
// whole read fails and the first batch's change is not returned; if its status cannot be queried,
// it counts as absent and the read ends with success before it.
TEST_F(ScriptedJournal, an_unreadable_batch_fails_and_an_unqueryable_one_ends_the_read) {
    write_batch(journal_dir, 0, batch_json(10, {record_json(16, "a", kCreate)}));
    write_batch(journal_dir, 10, batch_json(20, {record_json(17, "b", kCreate)}));
    // By file name: the reader spells the directory as the volume layer gives it back.
    const auto is_second = [](std::string_view path) { return path.ends_with("10.json"); };
    {
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            if (site.op == sys::FileOp::open && is_second(site.path)) return "Input/output error (os error 5)";
            return std::nullopt;
        });
        auto result = read(0);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), JournalError::from_message("Input/output error (os error 5)"));
    }
    sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::query_status && is_second(site.path)) return "Permission denied (os error 13)";
        return std::nullopt;
    });
    auto result = read(0);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->changes.size(), 1u);
    EXPECT_EQ(result->position.next_usn, 10);
}

// Batches are taken whole, and the limit is checked between them. 8,191 + 8,193 = 16,384 reaches
// it, so the third batch is left unread and the position stays at 2.
TEST_F(ScriptedJournal, stops_after_the_batch_that_crosses_the_change_limit) {
    const auto batch_of = [](int64_t next, uint64_t first_frn, size_t count) {
        std::vector<std::string> records;
        for (size_t i = 0; i < count; ++i) records.push_back(record_json(first_frn + i, "f", kCreate));
        return batch_json(next, records);
    };
    write_batch(journal_dir, 0, batch_of(1, 100, 8'191));
    write_batch(journal_dir, 1, batch_of(2, 100'000, 8'193));
    write_batch(journal_dir, 2, batch_of(3, 200'000, 1));
    auto result = read(0);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->changes.size(), 16'384u);
    EXPECT_EQ(result->position.next_usn, 2);

    // One record fewer gives 8,190 + 8,193 = 16,383, just below the limit, so the third batch is
    // read as well and the position moves on to 3.
    write_batch(journal_dir, 0, batch_of(1, 100, 8'190));
    auto under = read(0);
    ASSERT_TRUE(under.ok());
    EXPECT_EQ(under->changes.size(), 16'384u);
    EXPECT_EQ(under->position.next_usn, 3);
}

// The wait must not return early when nothing arrives, and running out of time is a success with
// an unchanged position. With the immediate setting just the result is checked, not the time
// taken.
TEST_F(ScriptedJournal, a_wait_without_a_batch_lasts_its_second_unless_idle_is_immediate) {
    const auto started = Clock::now();
    auto waited = read(0, 1);
    ASSERT_TRUE(waited.ok());
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(waited->changes.empty());
    EXPECT_EQ(waited->position.next_usn, 0);

    env.set("_MFT_TEST_JOURNAL_IMMEDIATE_IDLE", "1");
    auto immediate = read(0, 1);
    ASSERT_TRUE(immediate.ok());
    EXPECT_TRUE(immediate->changes.empty());
}

TEST_F(ScriptedJournal, a_wait_reads_a_batch_written_during_it) {
    // The batch appears about 200 ms into a wait of up to five seconds, so the reader has to look
    // again while it waits and not just once at the start.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        write_batch(journal_dir, 0, batch_json(10, {record_json(16, "a", kCreate)}));
    });
    auto result = read(0, 5);
    // Joined before the first assertion: ASSERT returns from the test on failure, and destroying a
    // thread that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->changes, (std::vector<UsnChange>{{UsnChange::Create{16, 5, "a", false}}}));
    EXPECT_EQ(result->position.next_usn, 10);
}

}  // namespace
}  // namespace norvex
