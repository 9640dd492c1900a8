/*
 * Checks how journal records turn into UsnChange values, how those pass through JSON, and how a
 * batch of them gets its identity text. The reason bits of a record decide which changes come out,
 * while a pending map carries old names from one call to the next until a new name for the same
 * file number arrives. The JSON tests go through both writer and reader, and the identity tests
 * hold delta_identity to the same text as the JSON writer. Expected values are written out in
 * full, so a shift in order, wording or defaults shows up here.
 */
#include "volume/journal_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex {
namespace {

// The last check compares a Create and a Delete with identical fields: they must differ, so
// equality has to look at the variant as well as at its fields.
TEST(UsnChange, tag_is_the_variant_order) {
    const UsnChange changes[] = {
        {UsnChange::Create{1, 5, "a", false}},
        {UsnChange::Delete{1, 5, "a", false}},
        {UsnChange::Rename{1, 5, "a", 7, "b", false}},
        {UsnChange::Metadata{1, 5, "a", false}},
    };
    const UsnChangeKind kinds[] = {UsnChangeKind::Create, UsnChangeKind::Delete, UsnChangeKind::Rename,
                                   UsnChangeKind::Metadata};
    // The bound is written by hand, so a new variant needs a row in both arrays and a higher count
    // here.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(changes[i].kind(), kinds[i]);
    EXPECT_NE(changes[0], changes[1]);
}

constexpr uint32_t kOld = kReasonRenameOldName;
constexpr uint32_t kNew = kReasonRenameNewName;
constexpr uint32_t kCreate = kReasonFileCreate;
constexpr uint32_t kDelete = kReasonFileDelete;
// Alone, the close and transacted bits yield no change, while the data bit yields Metadata.
constexpr uint32_t kClose = 0x80000000;
constexpr uint32_t kDataExtend = 0x00000002;
constexpr uint32_t kTransacted = 0x00400000;

using Create = UsnChange::Create;
using Delete = UsnChange::Delete;
using Rename = UsnChange::Rename;
using Metadata = UsnChange::Metadata;

TEST(RecordsToChanges, emits_changes_in_step_order_and_pairs_renames) {
    struct Case {
        std::string name;
        std::vector<std::vector<JournalRecord>> calls;  // one pending map across the calls
        std::vector<std::vector<UsnChange>> changes;    // per call
        // The map is keyed by file number, so this counts files that still wait for a new name;
        // two old names waiting under one number would count once.
        size_t pending_left;
    };
    // With old names "first" (parent 5) and "second" (parent 6) waiting for file 42, a new name
    // takes "second", so the Rename says old parent 6 and one key stays pending. Its is_dir is
    // true because the new-name record says so, though the old ones say false. A new name with
    // nothing pending still gives a Rename, with old parent 0 and an empty old name. Where one
    // record has several bits, Rename comes before Create and Create before Delete, whatever the
    // bit values.
    const Case cases[] = {
        {"pair in one call",
         {{{42, 5, "a.txt", kOld, false}, {42, 7, "b.txt", kNew | kClose, false}}},
         {{{Rename{42, 5, "a.txt", 7, "b.txt", false}}}},
         0},
        {"pair split over two calls",
         {{{42, 5, "a.txt", kOld, false}}, {{42, 7, "b.txt", kNew | kClose, false}}},
         {{}, {{Rename{42, 5, "a.txt", 7, "b.txt", false}}}},
         0},
        {"the newer old name pairs, the older stays",
         {{{42, 5, "first", kOld, false}, {42, 6, "second", kOld, false}, {42, 7, "b", kNew, true}}},
         {{{Rename{42, 6, "second", 7, "b", true}}}},
         1},
        {"new name alone", {{{42, 7, "b", kNew, false}}}, {{{Rename{42, 0, "", 7, "b", false}}}}, 0},
        {"both rename bits pair with themselves",
         {{{42, 7, "b", kOld | kNew, false}}},
         {{{Rename{42, 7, "b", 7, "b", false}}}},
         0},
        {"create with a new name",
         {{{42, 7, "b", kCreate | kNew, false}}},
         {{{Rename{42, 0, "", 7, "b", false}}, {Create{42, 7, "b", false}}}},
         0},
        {"create then delete",
         {{{42, 7, "b", kCreate | kDelete, true}}},
         {{{Create{42, 7, "b", true}}, {Delete{42, 7, "b", true}}}},
         0},
        {"metadata", {{{42, 7, "b", kDataExtend | kClose, false}}}, {{{Metadata{42, 7, "b", false}}}}, 0},
        {"no metadata with a name change", {{{42, 7, "b", kOld | kDataExtend, false}}}, {{}}, 1},
        {"close alone", {{{42, 7, "b", kClose, false}}}, {{}}, 0},
        {"transacted change alone", {{{42, 7, "b", kTransacted, false}}}, {{}}, 0},
        {"unassigned bit 0x80 is metadata", {{{42, 7, "b", 0x80, false}}}, {{{Metadata{42, 7, "b", false}}}}, 0},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a name left over in one row cannot pair in the next, yet shared
        // by the calls within a row.
        PendingRenames pending;
        for (size_t i = 0; i < c.calls.size(); ++i)
            EXPECT_EQ(records_to_changes(c.calls[i], pending), c.changes[i]) << c.name << ", call " << i;
        EXPECT_EQ(pending.size(), c.pending_left) << c.name;
    }
}

// This conversion takes no pending map, so a rename has to begin and end inside the batch.
TEST(RecordsToChanges, a_self_contained_batch_refuses_a_leftover_old_name) {
    const std::vector<JournalRecord> paired = {{42, 5, "a", kOld, false}, {42, 7, "b", kNew, false}};
    EXPECT_EQ(journal_batch_to_changes(paired).value(), (std::vector<UsnChange>{{Rename{42, 5, "a", 7, "b", false}}}));

    // The Create of file 1 would convert on its own, but the old name of file 42 has no partner
    // and the whole batch fails: the caller gets an error and no partial list.
    const std::vector<JournalRecord> leftover = {{1, 5, "x", kCreate, false}, {42, 5, "a", kOld, false}};
    auto changes = journal_batch_to_changes(leftover);
    ASSERT_FALSE(changes.ok());
    EXPECT_EQ(changes.error(), "rename old 缺少 new 配对，不能安全应用部分索引");
}

// Bad JSON and well-formed JSON of the wrong shape both come back as this one error, so a caller
// can check either text in the same way.
Result<std::vector<UsnChange>> parse_changes(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::move(value).take_error();
    return read_usn_changes(*value);
}

// UINT64_MAX has to survive as an integer, since a detour through a double would round it. The
// text is also held against a fixed prefix, because a writer and reader that changed together
// would still round trip.
TEST(UsnChangeJson, round_trips_every_variant_in_the_documented_form) {
    const std::vector<UsnChange> changes = {
        {Rename{42, 5, "a.txt", 7, "b.txt", false}},
        {Create{UINT64_MAX, 0, "名前がとても長いファイルの名前.txt", true}},
        {Delete{1, 2, "", false}},
        {Metadata{3, 4, "m", true}},
    };
    auto text = json::to_compact(to_json(changes));
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->starts_with(
        R"([{"Rename":{"frn":42,"old_parent_frn":5,"old_name":"a.txt","new_parent_frn":7,"new_name":"b.txt","is_dir":false}},{"Create":{"frn":18446744073709551615,)"))
        << *text;
    EXPECT_EQ(parse_changes(*text).value(), changes);
}

// A change is an object with one variant name as its key. Its fields may stand in an object, in
// any order and with unknown keys skipped, or in an array in declared order. Missing, repeated or
// wrongly typed fields are refused, and so is a 0 in place of false.
TEST(UsnChangeJson, reads_leniently_and_refuses_what_is_not_a_change) {
    struct Case {
        std::string text;
        // Empty when the text must be refused; error is looked at only then.
        std::optional<UsnChange> change;
        std::string error;  // a part of the error text
    };
    const Case cases[] = {
        {R"({"Create":{"is_dir":true,"name":"n","frn":1,"parent_frn":2,"extra":{"x":[1]}}})",
         UsnChange{Create{1, 2, "n", true}}, ""},
        {R"({"Rename":[42,5,"a",7,"b",false]})", UsnChange{Rename{42, 5, "a", 7, "b", false}}, ""},
        {R"({"Move":{}})", std::nullopt, "unknown variant `Move`, expected one of `Create`, `Delete`, `Rename`, `Metadata`"},
        {R"({"Delete":{"frn":1,"parent_frn":2,"name":"n"}})", std::nullopt, "missing field `is_dir`"},
        {R"({"Delete":{"frn":1,"frn":1,"parent_frn":2,"name":"n","is_dir":false}})", std::nullopt,
         "duplicate field `frn`"},
        {R"({"Metadata":[1,2,"n"]})", std::nullopt, "invalid length 3"},
        {R"({"Metadata":{"frn":-1,"parent_frn":2,"name":"n","is_dir":false}})", std::nullopt, "expected u64"},
        {R"({"Metadata":{"frn":1,"parent_frn":2,"name":5,"is_dir":false}})", std::nullopt, "expected a string"},
        {R"({"Metadata":{"frn":1,"parent_frn":2,"name":"n","is_dir":0}})", std::nullopt, "expected a boolean"},
        {R"({"Create":{},"Delete":{}})", std::nullopt, "expected one of"},
        {R"("Create")", std::nullopt, "expected one of"},
    };
    for (const Case& c : cases) {
        // The reader wants a list, so the single change is wrapped in brackets; the last check of
        // the test leaves them out.
        auto changes = parse_changes("[" + c.text + "]");
        if (c.change) {
            ASSERT_TRUE(changes.ok()) << c.text << ": " << changes.error();
            EXPECT_EQ(changes.value(), std::vector<UsnChange>{*c.change});
        } else {
            ASSERT_FALSE(changes.ok()) << c.text;
            EXPECT_NE(changes.error().find(c.error), std::string::npos) << changes.error();
        }
    }
    EXPECT_FALSE(parse_changes(R"({"Create":{}})").ok());
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

TEST(DeltaIdentity, is_the_compact_array_the_json_layer_would_write) {
    EXPECT_EQ(delta_identity({}).value(), "[]");
    EXPECT_EQ(delta_identity(std::vector<UsnChange>{{UsnChange::Create{5, 3, "a.txt", false}}}).value(),
              R"([{"Create":{"frn":5,"parent_frn":3,"name":"a.txt","is_dir":false}}])");
    const std::vector<UsnChange> changes = {
        {UsnChange::Rename{7, 0, "", 3, "q\"\\\b\t\n\f\r\x01\x1f.txt", true}},
        {UsnChange::Delete{UINT64_MAX, 1, "名前", false}},
        {UsnChange::Metadata{8, 2, "m", true}},
    };
    const std::string identity = delta_identity(changes).value();
    // Compared with the JSON layer and then with a fixed text: the first catches one of the two
    // writers drifting, the second a change made to both.
    EXPECT_EQ(identity, json::to_compact(to_json(std::span<const UsnChange>(changes))).value());
    EXPECT_EQ(identity,
              R"([{"Rename":{"frn":7,"old_parent_frn":0,"old_name":"","new_parent_frn":3,"new_name":"q\"\\\b\t\n\f\r\u0001\u001f.txt","is_dir":true}},)"
              R"({"Delete":{"frn":18446744073709551615,"parent_frn":1,"name":"名前","is_dir":false}},)"
              R"({"Metadata":{"frn":8,"parent_frn":2,"name":"m","is_dir":true}}])");
}

// The byte 0xFF occurs nowhere in valid UTF-8. The name is not patched with a replacement
// character; the identity fails, with the cause after the step's own text.
TEST(DeltaIdentity, refuses_a_name_that_is_not_utf8) {
    auto identity = delta_identity(std::vector<UsnChange>{{UsnChange::Create{5, 3, "\xff", false}}});
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), "序列化 delta identity 失败: a text is not valid UTF-8");
}

}  // namespace
}  // namespace norvex
