/*
 * Runs JournalSource against a synthetic volume on drive T: the position before a scan, single
 * batch reads, and a catch-up to the journal's end. A test appends records, starts from a
 * checkpoint taken at some USN of that journal, and checks the changes and the position handed
 * back. Several tests set after_call to change the journal between the source's query and its
 * read, which plays out a race within one thread.
 */
#include "volume/journal_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/synthetic_volume.hpp"

namespace norvex {
namespace {

using testing::SyntheticVolume;

constexpr uint64_t kParentFrn = 5;

std::u16string numbered(std::u16string prefix, size_t i) {
    // Decimal digits are ASCII, so widening them one char at a time gives valid UTF-16.
    for (const char c : std::to_string(i)) prefix += static_cast<char16_t>(c);
    return prefix;
}

// Drive T as the synthetic volume, outside test configuration: its source is the volume's journal.
class VolumeJournalSource : public ::testing::Test {
protected:
    // Runs after the members are built, source included, and before the test body.
    void SetUp() override { env.set("_MFT_TEST_PIPE_SUFFIX", std::nullopt); }

    void create(uint64_t frn, std::u16string name) {
        volume.append_journal_record({frn, kParentFrn, std::move(name), kReasonFileCreate});
    }

    // Identity and journal ID are those of the live volume, so only the USN decides where a read
    // begins.
    VolumeIndexCheckpoint at(int64_t usn) const {
        return to_checkpoint({"NTFS:1234ABCD", volume.journal.journal_id, usn}, "g-1");
    }

    // late.txt is created right after the first query of the journal, before anything is read.
    void create_late_file_after_the_query() {
        // The flag lives in the closure, hence mutable. A source may query more than once, and
        // without the flag each query would add another late.txt.
        volume.after_call = [this, appended = false](sys::VolumeControl code) mutable {
            if (code != sys::VolumeControl::query_journal || appended) return;
            appended = true;
            create(0x1001, u"late.txt");
        };
    }

    test::ScopedEnv env;
    SyntheticVolume volume{'T', {}};
    const JournalSource source = JournalSource::of("T:\\");
    PendingRenames pending;
};

TEST_F(VolumeJournalSource, the_position_before_a_scan_is_the_live_journal_or_the_failing_step) {
    EXPECT_TRUE(source.has_journal());
    EXPECT_EQ(source.position_before_scan().value(),
              (JournalPosition{"NTFS:1234ABCD", volume.journal.journal_id, volume.journal.next_usn}));

    struct Case {
        const char* name;
        std::string root;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*spoil)(SyntheticVolume&);
        JournalErrorKind kind;
    };
    const Case cases[] = {
        {"a folder", "T:\\sub", [](SyntheticVolume&) {}, JournalErrorKind::UnsupportedFs},
        {"not NTFS", "T:\\", [](SyntheticVolume& v) { v.file_system_name = "FAT32"; }, JournalErrorKind::UnsupportedFs},
        {"access denied", "T:\\", [](SyntheticVolume& v) { v.open_error = sys::kWin32AccessDenied; },
         JournalErrorKind::Permission},
        {"no active journal", "T:\\", [](SyntheticVolume& v) { v.query_error = sys::kWin32JournalNotActive; },
         JournalErrorKind::JournalGap},
    };
    for (const Case& c : cases) {
        // Also drive T, while the fixture's own volume is still alive; the expected failures
        // depend on calls to T reaching this one.
        SyntheticVolume spoiled('T', {});
        c.spoil(spoiled);
        const JournalSource of_root = JournalSource::of(c.root);
        // The answer follows from the root alone: the FAT32 volume still gives true here, and its
        // failure appears only when the position is asked for.
        EXPECT_EQ(of_root.has_journal(), c.root == "T:\\") << c.name;
        auto position = of_root.position_before_scan();
        ASSERT_FALSE(position) << c.name;
        EXPECT_EQ(position.error().kind, c.kind) << c.name;
        // A failing step must also close what an earlier step opened.
        EXPECT_EQ(spoiled.open_handles(), 0) << c.name;
    }
}

// The number of journal queries tells the two paths apart: 16'383 records bring a second query,
// 16'384 stop after the first.
TEST_F(VolumeJournalSource, only_a_read_of_fewer_than_16384_records_waits_for_the_rest_of_its_burst) {
    struct Case {
        size_t records;
        int queries;
    };
    VolumeIndexCheckpoint from = at(volume.journal.next_usn);
    for (const Case c : {Case{16'383, 2}, Case{16'384, 1}}) {
        for (size_t i = 0; i < c.records; ++i) create(0x10000 + i, numbered(u"f", i));
        int queries = 0;
        // Set after the records are in place and counted per case; the comparison adds 1 for a
        // query and 0 for other calls.
        volume.after_call = [&](sys::VolumeControl code) { queries += code == sys::VolumeControl::query_journal; };

        auto batch = source.next_batch(from, pending);
        ASSERT_TRUE(batch) << batch.error().message;
        EXPECT_EQ(queries, c.queries) << c.records;
        EXPECT_EQ(batch->changes.size(), c.records);
        EXPECT_EQ(batch->next_usn, volume.journal.next_usn);
        // The hook refers to queries, which ends with this pass of the loop, so it has to go
        // first.
        volume.after_call = nullptr;
        // The second case starts where the first ended; otherwise it would read the first 16'383
        // records again and miss its expected count.
        from = at(batch->next_usn);
    }
}

// The late file is missing from the queried end but present in the read. The returned next_usn
// must therefore lie past it, or the second batch would deliver it again.
TEST_F(VolumeJournalSource, records_that_arrive_after_the_query_are_read_once) {
    const VolumeIndexCheckpoint from = at(volume.journal.next_usn);
    create(0x1000, u"first.txt");
    create_late_file_after_the_query();

    auto batch = source.next_batch(from, pending);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->changes.size(), 2u);
    EXPECT_EQ(batch->next_usn, volume.journal.next_usn);

    auto next = source.next_batch(at(batch->next_usn), pending);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(next->changes.empty());
    EXPECT_EQ(next->next_usn, batch->next_usn);
}

TEST_F(VolumeJournalSource, a_waiting_read_that_goes_backwards_is_a_journal_gap) {
    // After the query the journal falls back, so the waiting read hands back a smaller USN.
    volume.after_call = [&](sys::VolumeControl code) {
        // The checkpoint was built before the call and holds the old end n, while the journal ends
        // at n - 8 or lower once it is read.
        if (code == sys::VolumeControl::query_journal) volume.journal.next_usn -= 8;
    };
    auto read = source.next_batch(at(volume.journal.next_usn), pending);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), JournalError::from_message("阻塞读取返回的 USN cursor 倒退"));
}

TEST_F(VolumeJournalSource, a_read_empties_pending_and_pairs_a_rename_it_holds) {
    const VolumeIndexCheckpoint from = at(volume.journal.next_usn);
    // Only 0x2000 gets its new name from the journal. The old name of 0x3000 finds no partner,
    // yields no change and is still gone from the map afterwards.
    pending[0x2000].push_back({0x2000, kParentFrn, "old.txt", kReasonRenameOldName, false});
    pending[0x3000].push_back({0x3000, kParentFrn, "gone.txt", kReasonRenameOldName, false});
    volume.append_journal_record({0x2000, kParentFrn, u"new.txt", kReasonRenameNewName});

    auto batch = source.next_batch(from, pending);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->changes.size(), 1u);
    const auto& rename = std::get<UsnChange::Rename>(batch->changes[0].value);
    EXPECT_EQ(rename.old_name.view(), "old.txt");
    EXPECT_EQ(rename.new_name.view(), "new.txt");
    EXPECT_TRUE(pending.empty());
}

// With nothing to read, the position must equal the starting one, so a caller can store it and go
// on from there.
TEST_F(VolumeJournalSource, a_catch_up_from_the_journal_end_gives_nothing) {
    const int64_t end = volume.journal.next_usn;
    auto caught_up = source.catch_up(at(end), JournalSource::UnpairedOldNames::refuse);
    ASSERT_TRUE(caught_up) << caught_up.error().message;
    EXPECT_TRUE(caught_up->changes.empty());
    EXPECT_EQ(caught_up->position, (JournalPosition{"NTFS:1234ABCD", volume.journal.journal_id, end}));
}

TEST_F(VolumeJournalSource, a_catch_up_reads_past_the_queried_position_and_refuses_a_lone_old_name) {
    const VolumeIndexCheckpoint from = at(volume.journal.next_usn);
    create(0x1000, u"first.txt");
    create_late_file_after_the_query();
    // The second argument is left out here and below; the later call shows that a lone old name
    // then fails the catch-up.
    auto caught_up = source.catch_up(from);
    ASSERT_TRUE(caught_up) << caught_up.error().message;
    EXPECT_EQ(caught_up->changes.size(), 2u);
    EXPECT_EQ(caught_up->position,
              (JournalPosition{"NTFS:1234ABCD", volume.journal.journal_id, volume.journal.next_usn}));
    EXPECT_TRUE(caught_up->unpaired_old_names.empty());

    // The hook is still set but has used up its flag, so this old name stays the last record in
    // the journal.
    volume.append_journal_record({0x1000, kParentFrn, u"first.txt", kReasonRenameOldName});
    auto unpaired = source.catch_up(at(caught_up->position.next_usn));
    ASSERT_FALSE(unpaired);
    EXPECT_EQ(unpaired.error(), JournalError::from_message(std::string(kUnpairedRenameOld)));
}

}  // namespace
}  // namespace norvex
