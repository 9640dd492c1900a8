/*
 * Exercises the WAL kept in a generation store, where a log file holds framed change records and a
 * small JSON state says how many of its bytes count and which checkpoint they reach. A persist
 * appends and syncs the record first and switches the state afterwards, so the state is what
 * acknowledges a batch; replay starts from the generation's own checkpoint and reads just the
 * acknowledged bytes. The tests build numbered batches with the helpers below, then damage files,
 * inject faults or interrupt the process, and compare the replay with the batches that should have
 * survived. Batches chain by USN, so they have to be persisted in number order.
 */
#include "live/wal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/fnv.hpp"
#include "sys/json_file.hpp"
#include "store/store_files.hpp"
#include "volume/journal_changes.hpp"
#include "support/child_process.hpp"
#include "support/failing_step.hpp"
#include "support/interruption.hpp"
#include "support/scratch_dir.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"

namespace norvex {
namespace {

using testing::ScratchDir;

// The USN is passed as text because the checkpoint stores it as text, which lets the continuity
// test supply malformed numbers. The volume is fixed at vol-1; a test that needs another volume or
// format version edits the returned value.
VolumeIndexCheckpoint checkpoint(std::string next_usn, std::string generation = "g-1", std::string journal = "j-1") {
    return VolumeIndexCheckpoint{"vol-1", std::move(journal), std::move(next_usn), std::move(generation), kIndexFormatVersion};
}

// The parent is fixed at 5, so two creates differ only by frn, name and the directory flag.
UsnChange create(uint64_t frn, std::string_view name, bool is_dir = false) {
    return UsnChange{UsnChange::Create{frn, 5, SmallText(name), is_dir}};
}

// Each batch is told apart by its numbers: batch b creates frn 100*b and 100*b+1.
std::vector<UsnChange> batch(int b) {
    // For example, batch(2) is a file "f2" with frn 200 and a directory "d2" with frn 201. No two
    // batches share a frn or a name, so a lost, repeated or reordered batch changes the replayed
    // list.
    return {create(100 * static_cast<uint64_t>(b), "f" + std::to_string(b)),
            create(100 * static_cast<uint64_t>(b) + 1, "d" + std::to_string(b), true)};
}

// The USN reached after batch b: usn_of(0) is "1000", the point where the generation itself
// stands, and usn_of(3) is "1030". It rises with b, so going to a smaller batch number is a step
// back.
std::string usn_of(int b) { return std::to_string(1000 + 10 * b); }

// What a replay of the first batches must yield, flattened in persist order. A count of 0 gives an
// empty list.
std::vector<UsnChange> batches_up_to(int count) {
    std::vector<UsnChange> all;
    for (int b = 1; b <= count; ++b) {
        auto one = batch(b);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// A file that can't be read gives a marker text instead of ending the test, so a before-and-after
// comparison also notices a file that has vanished.
std::string file_bytes(const std::string& path) {
    auto bytes = sys::read_file(path);
    return bytes ? *bytes : std::string("<missing>");
}

// Fixture around one store directory at a time. The store name has to keep its ".generations"
// ending, because the fault tables further down pick out directory operations by that suffix.
class WalTest : public ::testing::Test {
public:
    // Gives a case a directory of its own inside the scratch directory. Tests that loop over cases
    // call this first so that no state or log from the previous case is picked up.
    void use_store(const std::string& name) { store_ = dir_ / (name + ".cache.generations"); }

    std::string log() const { return sys::join_path(store_, kWalFileName); }
    std::string state_file() const { return sys::join_path(store_, kWalStateFileName); }

    // Reads the state from disk each time, so it shows what a persist really left there. A failed
    // read is recorded as a test failure and yields a default state, since a fatal assertion can't
    // be used in a function that returns a value.
    WalState state() const {
        auto read = json::read_json(state_file(), read_wal_state);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : WalState{};
    }

    // Reset for g-1 at usn_of(0), then batches 1..count persisted in order.
    void persist_batches(int count) {
        // With a count of 0 this leaves just an empty log whose state stands at USN 1000. A fatal
        // assertion here ends the helper, not the calling test.
        ASSERT_TRUE(reset_wal(store_, "g-1", checkpoint(usn_of(0))));
        for (int b = 1; b <= count; ++b) persist(b);
    }

    // Passes usn_of(b - 1) as the checkpoint the writer believes durable, so batch b is accepted
    // only when the state stands exactly there: persist(3) needs a state at 1020 and moves it to
    // 1030.
    void persist(int b) {
        auto persisted = persist_change_batch(store_, "g-1", checkpoint(usn_of(b - 1)), batch(b), checkpoint(usn_of(b)));
        ASSERT_TRUE(persisted) << persisted.error();
    }

    // Replays from USN 1000, the checkpoint that persist_batches resets to. Replaying from another
    // base would break the link to the first record.
    Result<WalReplay> replay() const { return replay_wal(store_, "g-1", checkpoint(usn_of(0))); }

    // Expects a replay of exactly batches 1..count.
    void expect_replay_of(int count, const std::string& context = {}) const {
        // Compares changes and checkpoint together: the right changes with a wrong checkpoint
        // would make a later reader resume the journal at the wrong USN. For a count of 0 it
        // expects no changes and USN 1000.
        auto replayed = replay();
        ASSERT_TRUE(replayed) << context << ": " << replayed.error();
        EXPECT_EQ(replayed->changes, batches_up_to(count)) << context;
        EXPECT_EQ(replayed->checkpoint, checkpoint(usn_of(count))) << context;
    }

    ScratchDir dir_;
    std::string store_ = dir_ / "C.cache.generations";
};

TEST_F(WalTest, payload_is_the_compact_json_of_the_record) {
    // Forty bytes, far longer than the short names around it, so both lengths of SmallText go
    // through the writer.
    const std::string long_name(40, 'x');
    // Covers the four variants and the characters JSON has to escape: quote, backslash and control
    // characters, next to text that stays as it is, such as a slash, \x7f and multi-byte UTF-8.
    // The largest u64 must be printed in full as an unsigned integer. The space after \x7f is
    // needed, because "e" is a hex digit and would otherwise become part of the escape.
    const std::vector<UsnChange> changes = {
        create(1, "plain.txt"),
        create(std::numeric_limits<uint64_t>::max(), long_name, true),
        UsnChange{UsnChange::Delete{2, 3, SmallText("q\"uote\\back/slash"), false}},
        UsnChange{UsnChange::Metadata{4, 5, SmallText("ctl\x01\x1f\b\t\n\f\r\x7f end"), false}},
        UsnChange{UsnChange::Rename{6, 7, SmallText("旧名.txt"), 8, SmallText("新名 😀.txt"), true}},
        UsnChange{UsnChange::Rename{9, 0, SmallText(""), 10, SmallText("b"), false}},
    };
    const VolumeIndexCheckpoint c = checkpoint("-42");
    // The journal's own document form of the changes, printed by the JSON library.
    json::Document record{{"changes", to_json(std::span<const UsnChange>(changes))}, {"checkpoint", to_json(std::optional(c))}};

    // The serializer's text must match the JSON library's byte for byte, including key order, and
    // then survive a parse back into equal values. The payload's bytes matter because the record's
    // hash is computed over them.
    auto payload = serialize_wal_record(changes, c);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(*payload, *json::to_compact(record));
    auto read = read_wal_record(*json::parse(*payload));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->changes, changes);
    EXPECT_EQ(read->checkpoint, c);

    // A batch without changes still has to write "changes" as an empty array, since the reader
    // expects a sequence there.
    auto empty = serialize_wal_record({}, c);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, *json::to_compact(json::Document{{"changes", json::Document::array()}, {"checkpoint", to_json(std::optional(c))}}));
}

TEST_F(WalTest, a_name_that_is_not_utf8_is_refused_before_the_log_is_opened) {
    // The byte 0xff can't occur in valid UTF-8, so this name has no JSON text form.
    const std::vector<UsnChange> changes = {create(1, "bad\xff")};
    auto payload = serialize_wal_record(changes, checkpoint("1"));
    ASSERT_FALSE(payload);
    EXPECT_TRUE(payload.error().starts_with("序列化 WAL record 失败")) << payload.error();
    auto appended = append_wal_record(store_, changes, checkpoint("1"), 0);
    ASSERT_FALSE(appended);
    // Nothing in this test creates the store, so its absence shows that the append serialized the
    // record before it touched the disk.
    EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(WalTest, records_are_read_leniently_and_refused_when_malformed) {
    // Each text with its error; an empty error: it reads as one Create of frn 1 named "a" at USN 7.
    const std::string c = R"({"volume_identity":"vol-1","journal_id":"j-1","next_usn":"7","generation_id":"g-1","index_format_version":4})";
    // Puts the checkpoint JSON in place of each $C. The loop ends because the inserted text
    // contains no $C itself.
    auto with = [&](std::string text) {
        for (size_t at; (at = text.find("$C")) != std::string::npos;) text.replace(at, 2, c);
        return text;
    };
    // The first three are accepted: the plain form, one with reordered keys and unknown fields,
    // and one where the record and the change are arrays holding their fields in order. Each of
    // the rest breaks a single rule.
    const std::string texts[] = {
        with(R"({"changes":[{"Create":{"frn":1,"parent_frn":5,"name":"a","is_dir":false}}],"checkpoint":$C})"),
        with(R"({"checkpoint":$C,"extra":[1,2],"changes":[{"Create":{"is_dir":false,"name":"a","x":null,"parent_frn":5,"frn":1}}]})"),
        with(R"([[{"Create":[1,5,"a",false]}],$C])"),
        with(R"({"changes":[{"Move":{}}],"checkpoint":$C})"),
        with(R"({"changes":[{"Create":{"frn":1,"parent_frn":5,"name":"a"}}],"checkpoint":$C})"),
        with(R"({"changes":[{"Create":[1,5,"a"]}],"checkpoint":$C})"),
        with(R"({"changes":[{"Create":{"frn":-1,"parent_frn":5,"name":"a","is_dir":false}}],"checkpoint":$C})"),
        with(R"({"changes":[{"Create":{},"Delete":{}}],"checkpoint":$C})"),
        with(R"({"changes":[],"checkpoint":null})"),
        with(R"({"changes":[]})"),
    };
    // Matched to the texts by index, so a text added above needs its error at the same place here.
    const std::string_view errors[] = {
        "",
        "",
        "",
        "unknown variant `Move`, expected one of `Create`, `Delete`, `Rename`, `Metadata`",
        "missing field `is_dir`",
        "invalid length 3, expected an array of 4 elements",
        "invalid value for field `frn`: integer -1, expected u64",
        "invalid type: expected an object with one key, the variant, expected one of `Create`, `Delete`, `Rename`, `Metadata`",
        "invalid type: null, expected an object",
        "missing field `checkpoint`",
    };
    for (size_t i = 0; i < std::size(texts); ++i) {
        auto value = json::parse(texts[i]);
        ASSERT_TRUE(value) << texts[i];
        auto record = read_wal_record(*value);
        if (errors[i].empty()) {
            ASSERT_TRUE(record) << texts[i] << ": " << record.error();
            // The three accepted spellings must give the same record, so the form a record was
            // written in leaves no trace in the result.
            EXPECT_EQ(record->changes, std::vector<UsnChange>{create(1, "a")});
            EXPECT_EQ(record->checkpoint, checkpoint("7"));
        } else {
            ASSERT_FALSE(record) << texts[i];
            EXPECT_EQ(record.error(), errors[i]) << texts[i];
        }
    }
}

TEST_F(WalTest, continuity_checks_generation_identity_and_usn_in_that_order) {
    struct Case {
        VolumeIndexCheckpoint previous;
        VolumeIndexCheckpoint next;
        std::string_view error;  // empty: continuous
    };
    // Version 3 differs from kIndexFormatVersion, which checkpoint() fills in, so format alone
    // breaks the identity here.
    auto other_format = checkpoint("5");
    other_format.index_format_version = 3;
    auto other_volume = checkpoint("5");
    other_volume.volume_identity = "vol-2";
    // Some rows break two rules to pin down which is reported: "x" with g-2 reports the
    // generation, and "x" after vol-2 reports the identity. USNs are signed 64-bit numbers with an
    // optional single sign, so "+5" is 5 while "+-5", " 5" and 9223372036854775808, one above the
    // maximum, are refused. The step from the minimum to the maximum must pass, although its
    // difference doesn't fit in a signed 64-bit integer. An equal USN is continuous.
    const Case cases[] = {
        {checkpoint("5"), checkpoint("5"), ""},
        {checkpoint("5"), checkpoint("6"), ""},
        {checkpoint("+5"), checkpoint("-3"), "WAL checkpoint USN 不能倒退"},
        {checkpoint("-9"), checkpoint("-3"), ""},
        {checkpoint("6"), checkpoint("5"), "WAL checkpoint USN 不能倒退"},
        {checkpoint("5", "g-2"), checkpoint("6", "g-2"), "WAL checkpoint generation 不匹配"},
        {checkpoint("5"), checkpoint("x", "g-2"), "WAL checkpoint generation 不匹配"},
        {checkpoint("5"), checkpoint("6", "g-1", "j-2"), "WAL checkpoint 身份或 journal 已变化"},
        {checkpoint("5"), other_format, "WAL checkpoint 身份或 journal 已变化"},
        {other_volume, checkpoint("x"), "WAL checkpoint 身份或 journal 已变化"},
        {checkpoint(""), checkpoint("x"), "WAL previous checkpoint USN 无效"},
        {checkpoint("+-5"), checkpoint("5"), "WAL previous checkpoint USN 无效"},
        {checkpoint(" 5"), checkpoint("5"), "WAL previous checkpoint USN 无效"},
        {checkpoint("9223372036854775808"), checkpoint("5"), "WAL previous checkpoint USN 无效"},
        {checkpoint("-9223372036854775808"), checkpoint("9223372036854775807"), ""},
        {checkpoint("5"), checkpoint("5x"), "WAL next checkpoint USN 无效"},
        {checkpoint("5"), checkpoint("-"), "WAL next checkpoint USN 无效"},
    };
    // The generation argument is g-1 throughout, so two checkpoints that agree on g-2 still fail.
    for (const Case& c : cases) {
        auto checked = check_wal_continuity("g-1", c.previous, c.next);
        const std::string what = c.previous.next_usn + " -> " + c.next.next_usn;
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << what << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << what;
            EXPECT_EQ(checked.error(), c.error) << what;
        }
    }
}

TEST_F(WalTest, persisted_batches_replay_in_order_with_the_last_checkpoint) {
    persist_batches(3);
    uint64_t expected_len = 0;
    // Each record takes 12 bytes of header, a 4-byte length and an 8-byte hash, followed by its
    // payload.
    for (int b = 1; b <= 3; ++b) expected_len += 12 + serialize_wal_record(batch(b), checkpoint(usn_of(b)))->size();
    const WalState s = state();
    EXPECT_EQ(s.durable_len, expected_len);
    EXPECT_EQ(s.checkpoint, checkpoint(usn_of(3)));
    // With no interrupted write behind it, the log ends exactly where the acknowledged bytes end.
    EXPECT_EQ(std::filesystem::file_size(log()), expected_len);

    const std::string text = file_bytes(state_file());
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    // The state is one line of compact JSON and a newline. This comparison uses to_json itself, so
    // the search below separately pins the "checkpoint" key and the first key inside it.
    EXPECT_EQ(text, *json::to_compact(to_json(s)) + "\n");
    EXPECT_NE(text.find(R"("checkpoint":{"volume_identity")"), std::string::npos) << text;

    auto replayed = replay();
    ASSERT_TRUE(replayed) << replayed.error();
    EXPECT_EQ(replayed->changes, batches_up_to(3));
    EXPECT_EQ(replayed->checkpoint, checkpoint(usn_of(3)));
    ASSERT_TRUE(replayed->state.has_value());
    EXPECT_EQ(replayed->state->durable_len, expected_len);
    EXPECT_EQ(replayed->state->created_at_unix_secs, s.created_at_unix_secs);

    // An empty batch still moves the checkpoint, at the same USN too.
    auto empty = persist_change_batch(store_, "g-1", checkpoint(usn_of(3)), {}, checkpoint(usn_of(3)));
    ASSERT_TRUE(empty) << empty.error();
    // The returned value is the new acknowledged length. It grows even without changes, because
    // the record still carries a header and a checkpoint.
    EXPECT_GT(*empty, expected_len);
    expect_replay_of(3, "after an empty batch");
}

TEST_F(WalTest, an_unacknowledged_tail_is_ignored_and_cut_by_the_next_append) {
    persist_batches(2);
    // Taken before the tail is written. The state isn't touched afterwards, so these bytes stay
    // unacknowledged.
    const uint64_t acknowledged = state().durable_len;
    {
        auto file = sys::File::open_read_write(log());
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->seek(acknowledged));
        // Read as a header, this tail would announce a payload of 0x7f7f7f7f bytes, about 2.1
        // billion. A replay that went on past the acknowledged length would therefore fail instead
        // of quietly succeeding.
        ASSERT_TRUE(file->write_all(std::string(100, '\x7f')));
    }
    expect_replay_of(2, "with a tail");
    persist(3);
    // The new record has to start at the old acknowledged length, with the tail gone. Appending
    // after the tail would leave garbage between records 2 and 3.
    EXPECT_EQ(std::filesystem::file_size(log()), state().durable_len);
    expect_replay_of(3, "after the append");
}

TEST_F(WalTest, damage_inside_the_acknowledged_log_fails_the_replay) {
    // Each case damages a log of two acknowledged batches (the log's bytes and the state).
    struct Case {
        std::string_view what;
        std::function<void(std::string& log, WalState& state)> damage;
        std::string_view error;
    };
    // Builds a frame with a correct length and hash around any payload, so replay gets past the
    // checksum and reaches the parse or continuity check that the case is about.
    auto forged_record = [](std::string_view payload) {
        std::string frame(12, '\0');
        const auto length = static_cast<uint32_t>(payload.size());
        const uint64_t hash = fnv1a64(payload);
        std::memcpy(frame.data(), &length, 4);
        std::memcpy(frame.data() + 4, &hash, 8);
        return frame + std::string(payload);
    };
    // The offsets follow the frame layout: byte 2 belongs to the first record's length, byte 5 to
    // its hash, and byte 30 lies in its payload, which starts at byte 12. Cases that add bytes
    // also raise durable_len by the same amount; otherwise the addition would be an ignored tail.
    // Ten extra bytes are fewer than a 12-byte header. The record going back stands at 1010 after
    // one at 1020, and the last case moves just the state, to 1090.
    const Case cases[] = {
        {"a short file", [](std::string& log, WalState&) { log.pop_back(); }, "WAL 长度短于 durable state"},
        {"a cut inside the first record", [](std::string& log, WalState&) { log.resize(20); }, "WAL 长度短于 durable state"},
        {"a flipped payload byte", [](std::string& log, WalState&) { log[30] ^= 0x01; }, "durable WAL record checksum 校验失败"},
        {"a flipped hash byte", [](std::string& log, WalState&) { log[5] ^= 0x01; }, "durable WAL record checksum 校验失败"},
        {"a length past the end", [](std::string& log, WalState&) { log[2] = 0x7f; }, "durable WAL record payload 不完整"},
        {"a state ending inside a header",
         [](std::string& log, WalState& state) {
             log += "0123456789";
             state.durable_len += 10;
         },
         "durable WAL record header 不完整"},
        {"a payload that is no record",
         [&](std::string& log, WalState& state) {
             const std::string record = forged_record(R"({"changes":7})");
             log += record;
             state.durable_len += record.size();
         },
         "解析 WAL record 失败: invalid type: integer, expected a sequence"},
        {"a payload that is no JSON",
         [&](std::string& log, WalState& state) {
             const std::string record = forged_record("{");
             log += record;
             state.durable_len += record.size();
         },
         "解析 WAL record 失败: "},
        {"a record going back",
         [&](std::string& log, WalState& state) {
             const std::string record = forged_record(*serialize_wal_record({}, checkpoint(usn_of(1))));
             log += record;
             state.durable_len += record.size();
         },
         "WAL checkpoint USN 不能倒退"},
        {"a state past the last record",
         [](std::string&, WalState& state) { state.checkpoint = checkpoint(usn_of(9)); },
         "WAL record checkpoint 与 durable state 不匹配"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_store(std::string(c.what));
        // The damage works on copies of the log and state, which are then written back together,
        // so a case can change either one or both.
        persist_batches(2);
        std::string bytes = file_bytes(log());
        WalState s = state();
        c.damage(bytes, s);
        testing::write_file(log(), bytes);
        ASSERT_TRUE(write_wal_state(store_, s));
        auto replayed = replay();
        ASSERT_FALSE(replayed);
        // Just the start is compared, because the JSON parser's own message follows for the
        // payload that is no JSON.
        EXPECT_TRUE(replayed.error().starts_with(c.error)) << replayed.error();
        // A failed replay must not cut or repair the log.
        EXPECT_EQ(file_bytes(log()), bytes);
        if (c.error == "WAL 长度短于 durable state") {
            // The durable checkpoint and the next one are both valid here, so the length alone can
            // cause the refusal. Extending the short file to durable_len would put a hole among
            // acknowledged records.
            auto persisted = persist_change_batch(store_, "g-1", s.checkpoint, batch(3), checkpoint(usn_of(3)));
            ASSERT_FALSE(persisted);
            EXPECT_EQ(persisted.error(), c.error);
            EXPECT_EQ(file_bytes(log()), bytes);
        }
    }
}

#ifndef _WIN32  // address-space caps
TEST_F(WalTest, a_log_larger_than_memory_fails_the_replay_without_ending_the_process) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap would leave";
#else
    persist_batches(0);
    WalState s = state();
    // Claims 256 MiB of acknowledged log. The file below is extended to the same length, so the
    // check for a short file passes and replay gets as far as reading it.
    s.durable_len = uint64_t{256} << 20;
    ASSERT_TRUE(write_wal_state(store_, s));
    {
        auto file = sys::File::open_read_write(log());
        ASSERT_TRUE(file && file->set_length(s.durable_len));
    }
    // The cap is set in a child process, so the test runner keeps its own address space. Exit
    // status 2 means the cap couldn't be set, 1 that replay gave some other result, and 0 that it
    // returned the expected error.
    const int status = testing::run_in_child([&] {
        if (!testing::limit_address_space(uint64_t{64} << 20)) testing::end_child_now(2);
        auto replayed = replay();
        testing::end_child_now(!replayed && replayed.error() == "读取 durable WAL 失败: the log does not fit in memory" ? 0 : 1);
    });
    EXPECT_EQ(status, 0);
#endif
}
#endif

TEST_F(WalTest, a_persist_refused_by_the_state_leaves_both_files_unchanged) {
    struct Case {
        std::string_view what;
        std::string generation;
        VolumeIndexCheckpoint durable;
        VolumeIndexCheckpoint next;
        std::string_view error;
    };
    // The state stands at g-1 and 1020. The first row believes 1010 is durable, the third steps
    // from 1020 back to 1010, and the other two change the generation or the journal while the
    // USNs are in order.
    const Case cases[] = {
        {"another writer moved on", "g-1", checkpoint(usn_of(1)), checkpoint(usn_of(3)),
         "WAL durable checkpoint 已被其它 writer 推进"},
        {"another generation", "g-2", checkpoint(usn_of(2), "g-2"), checkpoint(usn_of(3), "g-2"),
         "WAL generation 与当前 writer 不匹配"},
        {"a smaller USN", "g-1", checkpoint(usn_of(2)), checkpoint(usn_of(1)), "WAL checkpoint USN 不能倒退"},
        {"another journal", "g-1", checkpoint(usn_of(2)), checkpoint(usn_of(3), "g-1", "j-2"),
         "WAL checkpoint 身份或 journal 已变化"},
    };
    persist_batches(2);
    const std::string log_before = file_bytes(log());
    const std::string state_before = file_bytes(state_file());
    for (const Case& c : cases) {
        auto persisted = persist_change_batch(store_, c.generation, c.durable, batch(3), c.next);
        ASSERT_FALSE(persisted) << c.what;
        EXPECT_EQ(persisted.error(), c.error) << c.what;
        // The refusal has to come before the append: even a record left as an unacknowledged tail
        // would show up here.
        EXPECT_EQ(file_bytes(log()), log_before) << c.what;
        EXPECT_EQ(file_bytes(state_file()), state_before) << c.what;
    }
    // A state of another generation is no log for g-2: nothing to replay, nothing changed.
    auto other = replay_wal(store_, "g-2", checkpoint("5", "g-2"));
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->changes.empty());
    EXPECT_EQ(other->checkpoint, checkpoint("5", "g-2"));
    EXPECT_FALSE(other->state.has_value());
    EXPECT_EQ(file_bytes(state_file()), state_before);
}

TEST_F(WalTest, without_a_state_there_is_no_log_and_a_persist_starts_one) {
    auto nothing = replay();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing->changes.empty());
    EXPECT_EQ(nothing->checkpoint, checkpoint(usn_of(0)));
    EXPECT_FALSE(nothing->state.has_value());

    // A log without a state has no acknowledged bytes, whatever it contains.
    testing::write_file(log(), "left over from an earlier life");
    auto persisted = persist_change_batch(store_, "g-1", checkpoint(usn_of(0)), batch(1), checkpoint(usn_of(1)));
    ASSERT_TRUE(persisted) << persisted.error();
    EXPECT_EQ(*persisted, 12 + serialize_wal_record(batch(1), checkpoint(usn_of(1)))->size());
    EXPECT_EQ(state().durable_len, *persisted);
    // The file size equals the single record's length, so the leftover text was dropped and the
    // record starts at byte 0.
    EXPECT_EQ(std::filesystem::file_size(log()), *persisted);
    expect_replay_of(1);
}

TEST_F(WalTest, an_empty_log_must_stand_at_the_generations_checkpoint) {
    struct Case {
        VolumeIndexCheckpoint reset_to;
        std::string_view error;
    };
    // Replay starts from 1000. An empty log whose state says 1010 claims progress that no record
    // accounts for, so it is refused. The last row differs in both USN and journal, and the
    // journal is reported.
    const Case cases[] = {
        {checkpoint(usn_of(0)), ""},
        {checkpoint(usn_of(1)), "空 WAL 的 durable checkpoint 与 generation 不匹配"},
        {checkpoint(usn_of(1), "g-1", "j-2"), "WAL checkpoint 身份或 journal 已变化"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(reset_wal(store_, "g-1", c.reset_to));
        auto replayed = replay();
        if (c.error.empty()) {
            ASSERT_TRUE(replayed) << replayed.error();
            EXPECT_TRUE(replayed->changes.empty());
            ASSERT_TRUE(replayed->state.has_value());
            EXPECT_EQ(replayed->state->durable_len, 0u);
        } else {
            ASSERT_FALSE(replayed) << c.error;
            EXPECT_EQ(replayed.error(), c.error);
        }
    }
}

TEST_F(WalTest, only_a_reset_changes_the_creation_time) {
    persist_batches(0);
    WalState s = state();
    // Read after the first reset and before the second, so it bounds the first creation time from
    // above and the second from below.
    const uint64_t before = unix_now_secs();
    EXPECT_LE(s.created_at_unix_secs, before);
    EXPECT_GT(s.created_at_unix_secs, 1'600'000'000u);
    // A value the clock can't produce, so finding it again after two persists shows that they
    // carried the old time over. Only the reset replaces it with the current time.
    s.created_at_unix_secs = 7;
    ASSERT_TRUE(write_wal_state(store_, s));
    persist(1);
    persist(2);
    EXPECT_EQ(state().created_at_unix_secs, 7u);
    ASSERT_TRUE(reset_wal(store_, "g-1", checkpoint(usn_of(0))));
    EXPECT_GE(state().created_at_unix_secs, before);
}

TEST_F(WalTest, injected_write_faults_leave_exactly_the_acknowledged_records) {
    struct Case {
        WalWriteFault fault;
        std::string_view error;
        bool acknowledged;
    };
    // The first two faults hit before the state switch, so the record is at most an ignored tail.
    // The third hits after it: the persist returns an error although its batch is already
    // acknowledged.
    const Case cases[] = {
        {WalWriteFault::BeforeDataSync, "注入 WAL 写入故障: BeforeDataSync", false},
        {WalWriteFault::BeforeStateSwitch, "注入 WAL 写入故障: BeforeStateSwitch", false},
        {WalWriteFault::AfterStateSwitch, "注入 WAL 写入故障: AfterStateSwitch", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.fault)));
        use_store(std::string(to_text(c.fault)));
        persist_batches(1);
        auto failed = persist_change_batch(store_, "g-1", checkpoint(usn_of(1)), batch(2), checkpoint(usn_of(2)), c.fault);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        expect_replay_of(c.acknowledged ? 2 : 1);
        // After the third fault the state is already at 1020. Repeating batch 2 from 1010 would be
        // refused as another writer's progress, so a caller can't assume that an error means the
        // batch is missing.
        if (!c.acknowledged) persist(2);
        persist(3);
        // An exact match with three batches also rules out a second copy of batch 2.
        expect_replay_of(3, "after the next persists");
    }
}

TEST_F(WalTest, a_failure_at_any_step_names_the_step_and_keeps_the_acknowledged_records) {
    // The steps of a persist over a log with an unacknowledged tail.
    const testing::StepText texts[] = {
        {sys::FileOp::open, "overlay-wal-state.json", 1, "打开 JSON 文件失败"},
        {sys::FileOp::query_status, "overlay-wal-state.json", 2, "解析 JSON 失败"},
        {sys::FileOp::read, "overlay-wal-state.json", 1, "解析 JSON 失败"},
        {sys::FileOp::open, "overlay.wal", 1, "打开 WAL 失败"},
        {sys::FileOp::query_status, "overlay.wal", 1, "读取 WAL 元数据失败"},
        {sys::FileOp::set_length, "overlay.wal", 1, "截断未确认 WAL 尾部失败"},
        {sys::FileOp::seek, "overlay.wal", 1, "定位 WAL 追加位置失败"},
        {sys::FileOp::write, "overlay.wal", 1, "写入 WAL record 失败"},
        {sys::FileOp::write, "overlay.wal", 3, "写入 WAL record 失败"},
        {sys::FileOp::sync, "overlay.wal", 1, "同步 WAL record 失败"},
        {sys::FileOp::create_directories, ".generations", 1, "创建 generation store 失败"},
        {sys::FileOp::create, ".tmp", 1, "创建 JSON 文件失败"},
        {sys::FileOp::write, ".tmp", 1, "序列化 JSON 失败"},
        {sys::FileOp::write, ".tmp", 2, "写入 JSON 换行失败"},
        {sys::FileOp::sync, ".tmp", 1, "同步 JSON 文件失败"},
        {sys::FileOp::rename, "overlay-wal-state.json", 1, "原子切换 manifest 失败"},
        {sys::FileOp::sync_directory, ".generations", 1, "原子切换 manifest 失败"},
    };
    size_t matched = 0;
    // Fails step 1, then step 2 and so on, each time in a new store, until k exceeds the number of
    // steps and the persist succeeds untouched. New steps in a persist are thus covered without
    // changing the loop.
    for (int k = 1;; ++k) {
        use_store(std::to_string(k));
        persist_batches(1);
        {
            auto file = sys::File::open_read_write(log());
            // These four bytes after the acknowledged length give the persist something to
            // truncate.
            ASSERT_TRUE(file && file->seek(state().durable_len) && file->write_all("tail"));
        }
        // Created after the setup, so counting begins with the persist being tested.
        testing::FailingStep failing(k);
        const Result<uint64_t> persisted =
            persist_change_batch(store_, "g-1", checkpoint(usn_of(1)), batch(2), checkpoint(usn_of(2)));
        if (!failing.reached()) {
            ASSERT_TRUE(persisted) << persisted.error();
            break;
        }
        const std::string where = failing.where();
        if (persisted) {
            // Only a state whose status is unknown is read on, and is read then.
            EXPECT_EQ(failing.op(), sys::FileOp::query_status) << where;
            expect_replay_of(2, where);
            continue;
        }
        const testing::StepText* step = failing.step_in(texts);
        if (step) {
            EXPECT_EQ(persisted.error(), std::string(step->text) + ": boom") << where;
            ++matched;
        }
        // A failing step without a row must still pass on the underlying cause, here "boom".
        EXPECT_TRUE(step || persisted.error().ends_with(": boom")) << where << " -> " << persisted.error();
        // The rename is the moment of acknowledgement. A failure after it, such as in the
        // directory sync, leaves batch 2 in the replay; a failure at the rename or earlier leaves
        // batch 1 alone.
        expect_replay_of(failing.ran_before(sys::FileOp::rename) ? 2 : 1, where);
    }
    // Guards against rows that no longer match a step: without it, a renamed file or a dropped
    // operation would leave its row silently unused.
    EXPECT_EQ(matched, std::size(texts));
}

TEST_F(WalTest, a_state_whose_status_cannot_be_queried_is_not_taken_for_no_log) {
    // Failing the status query alone must not reset an acknowledged log; failing the state's opening too
    // must fail persist and replay without a byte changed.
    struct Case {
        std::string_view what;
        std::vector<sys::FileOp> failing;
        std::string_view error;  // empty: persist succeeds after the existing records
    };
    const Case cases[] = {
        {"status only", {sys::FileOp::query_status}, ""},
        {"status and open", {sys::FileOp::query_status, sys::FileOp::open}, "打开 JSON 文件失败: boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_store(std::string(c.what));
        persist_batches(2);
        const std::string log_before = file_bytes(log());
        const std::string state_before = file_bytes(state_file());
        // Declared outside the hook's scope so that the checks below run without faults. The
        // starting error makes a call that never ran look like a failure.
        Result<WalReplay> replayed = make_error("not run");
        Result<uint64_t> persisted = make_error("not run");
        {
            // Only the first query of the state file fails: the reader's own length query is not the one.
            bool status_failed = false;
            sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
                if (!site.path.ends_with(kWalStateFileName)) return std::nullopt;
                // In the second case each open of the state file fails, while the status query
                // fails once per call.
                if (std::find(c.failing.begin(), c.failing.end(), site.op) == c.failing.end()) return std::nullopt;
                if (site.op == sys::FileOp::query_status && status_failed) return std::nullopt;
                status_failed = status_failed || site.op == sys::FileOp::query_status;
                return "boom";
            });
            replayed = replay();
            // Cleared again so that the persist meets the same failing status query as the replay
            // did.
            status_failed = false;
            persisted = persist_change_batch(store_, "g-1", checkpoint(usn_of(2)), batch(3), checkpoint(usn_of(3)));
        }
        if (c.error.empty()) {
            ASSERT_TRUE(replayed) << replayed.error();
            EXPECT_EQ(replayed->changes, batches_up_to(2));
            ASSERT_TRUE(persisted) << persisted.error();
            // Three batches show that the persist added to the existing log. Had it taken the
            // failed query for a missing state, it would have started a new log and lost batches 1
            // and 2.
            expect_replay_of(3);
        } else {
            ASSERT_FALSE(replayed);
            EXPECT_EQ(replayed.error(), c.error);
            ASSERT_FALSE(persisted);
            EXPECT_EQ(persisted.error(), c.error);
            EXPECT_EQ(file_bytes(log()), log_before);
            EXPECT_EQ(file_bytes(state_file()), state_before);
        }
    }
}

TEST_F(WalTest, a_reset_that_fails_at_the_log_leaves_a_state_replay_accepts) {
    struct Case {
        sys::FileOp op;
        std::string_view path_end;
        std::string_view error;
    };
    // All three failures come after the state has been switched to an empty log at 1000. From then
    // on the two old records are just an unacknowledged tail. With the opposite order, an emptied
    // log under the old state would be shorter than its durable_len, and replay would refuse it.
    const Case cases[] = {
        {sys::FileOp::create, "overlay.wal", "重置 WAL 失败: boom"},
        {sys::FileOp::sync, "overlay.wal", "同步空 WAL 失败: boom"},
        {sys::FileOp::sync_directory, ".generations", "同步空 WAL 失败: boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The three cases use different operations, so the operation's name is enough to keep
        // their stores apart.
        use_store(std::string(sys::file_op_name(c.op)));
        persist_batches(2);
        Result<void> reset;
        {
            // The state switch syncs the directory too; the log's own sync of it comes second.
            int directory_syncs = 0;
            sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
                if (site.op != c.op || !site.path.ends_with(c.path_end)) return std::nullopt;
                if (site.op == sys::FileOp::sync_directory && ++directory_syncs < 2) return std::nullopt;
                return "boom";
            });
            reset = reset_wal(store_, "g-1", checkpoint(usn_of(0)));
        }
        ASSERT_FALSE(reset);
        EXPECT_EQ(reset.error(), c.error);
        expect_replay_of(0);
        // The log may still contain the old records here, so this persist also has to cut them
        // before it writes batch 1 at the start.
        persist(1);
        expect_replay_of(1, "after the next persist");
    }
}

TEST_F(WalTest, persists_interrupted_anywhere_keep_every_returned_batch) {
    // The run starts without a reset, so creating the very first state is among the places that
    // can be interrupted.
    constexpr int kBatches = 3;
    testing::interrupt_anywhere(
        {dir_.path()}, [&](const testing::Interruption& run) { use_store(run.name()); },
        [&](int& returned) {
            for (int b = 1; b <= kBatches; ++b) {
                if (!persist_change_batch(store_, "g-1", checkpoint(usn_of(b - 1)), batch(b), checkpoint(usn_of(b))))
                    return false;
                // Counted only once the persist has returned, so the count can be behind the disk
                // by one batch but never ahead of it.
                ++returned;
            }
            return true;
        },
        [&](const testing::Interruption& run) {
            ASSERT_LE(run.acknowledged, kBatches);
            if (run.finished) {
                EXPECT_EQ(run.acknowledged, kBatches);
            }
            auto replayed = replay();
            ASSERT_TRUE(replayed) << replayed.error();
            // If the interruption falls between the state switch and the count, one more batch
            // than was counted is present: with 1 counted, batches 1 or 1 and 2 are both correct.
            // Fewer would be a lost batch, and part of a batch matches neither.
            const bool exact = replayed->changes == batches_up_to(run.acknowledged);
            const bool in_flight = run.acknowledged < kBatches && replayed->changes == batches_up_to(run.acknowledged + 1);
            EXPECT_TRUE(exact || in_flight) << run.acknowledged << " returned, " << replayed->changes.size()
                                            << " changes replayed";
        });
}

TEST_F(WalTest, a_reset_interrupted_anywhere_over_its_own_generation_leaves_a_replayable_log) {
    // A rebuild that reuses the generation's id resets the log that generation already holds.
    testing::interrupt_anywhere(
        {dir_.path()},
        [&](const testing::Interruption& run) {
            use_store(run.name());
            persist_batches(2);
        },
        [&](int&) { return reset_wal(store_, "g-1", checkpoint(usn_of(0))).ok(); },
        [&](const testing::Interruption& run) {
            auto replayed = replay();
            ASSERT_TRUE(replayed) << replayed.error();
            // Either the old state or the empty one is in force, so batch 1 alone would be wrong.
            // Once the reset has finished, just the empty log is accepted.
            EXPECT_TRUE(replayed->changes.empty() || replayed->changes == batches_up_to(2));
            if (run.finished) {
                EXPECT_TRUE(replayed->changes.empty());
            }
        });
}

}  // namespace
}  // namespace norvex
