/*
 * Tests JSON handling from text to typed record and back. parse turns text into a Value and
 * refuses what is ambiguous or too deep, RecordReader takes typed fields out of a Value, and
 * read_json joins the two for a file of bounded size. write_json_synced goes the other way, from a
 * Document through compact text to a synced file. Failures come back as results whose texts the
 * tests check, often by a fragment.
 */
#include "base/json.hpp"
#include "sys/json_file.hpp"

#include <gtest/gtest.h>

#include <array>

#include "support/scratch_dir.hpp"
#include "sys/fault.hpp"

namespace norvex::json {
namespace {

using testing::ScratchDir;

TEST(Json, compact_output_keeps_declared_key_order_without_white_space) {
    Document doc;
    doc["zeta"] = 1;
    doc["alpha"] = Document{{"b", "名"}, {"a", nullptr}};
    doc["max"] = UINT64_MAX;
    EXPECT_EQ(*to_compact(doc), R"({"zeta":1,"alpha":{"b":"名","a":null},"max":18446744073709551615})");

    // The byte 0xff occurs in no valid UTF-8 text, so there is no JSON to write and the result is
    // an error.
    Document bad;
    bad["k"] = std::string("\xff");
    EXPECT_FALSE(to_compact(bad));
}

TEST(Json, parse_keeps_integer_kinds_exact) {
    // The last number is UINT64_MAX + 1 and falls back to floating point instead of wrapping or
    // failing. 4.0 stays floating point although it is whole, and -0 stays an integer.
    auto value = parse(R"( [18446744073709551615, -1, 4.0, -0, 18446744073709551616] )");
    ASSERT_TRUE(value) << value.error();
    const Value& v = *value;
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_EQ(v[0].get<uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
    EXPECT_TRUE(v[2].is_number_float());
    EXPECT_TRUE(v[3].is_number_integer());
    EXPECT_TRUE(v[4].is_number_float());
}

TEST(Json, parse_refusals) {
    struct Case {
        std::string text;
        std::string_view fragment;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":1,"b":1}})", "duplicate field `b`"},
        {R"({"a":1} x)", "end of input"},
        {R"({"a":1}{})", "end of input"},
        {"", "parse error"},
        {"[1e400]", "number overflow"},
        {"\"\xff\"", "UTF-8"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        auto value = parse(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_NE(value.error().find(c.fragment), std::string::npos) << c.text << " -> " << value.error();
    }
    // The depth limit is inclusive: kMaxDepth nested arrays parse, one more was refused above.
    EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
    // White space after the value is allowed, unlike the further text refused in the table.
    EXPECT_TRUE(parse("{\"a\":1}\n \t"));
}

struct Sample {
    uint32_t version = 0;
    std::string name;
    uint64_t size = 0;
    std::optional<std::string> tag;
};

// The order matters: in the array form the element at each position belongs to the name at the
// same position here.
constexpr std::array<std::string_view, 4> kSampleFields = {"version", "name", "size", "tag"};

// Called for a tag that is present; its error text reaches the caller through the reader.
Result<std::string> read_tag(const Value& value) {
    if (!value.is_string()) return make_error("tag must be a string");
    return value.get<std::string>();
}

// The getters return plain values, so a failure is kept in the reader and comes out only at
// finish, which yields either the sample or the error. The first failure wins: a record with just
// a version reports the missing `name`, not the missing `size`. Without finish the defaults would
// pass for real data.
Result<Sample> read_sample(const Value& value, UnknownKeys unknown) {
    RecordReader r(value, kSampleFields, unknown, ArrayForm::accepted);
    Sample s;
    s.version = r.u32("version");
    s.name = r.text("name");
    s.size = r.u64("size");
    s.tag = r.optional_record("tag", read_tag);
    return r.finish(s);
}

Result<Sample> read_sample_text(std::string_view text, UnknownKeys unknown = UnknownKeys::skip) {
    auto value = parse(text);
    if (!value) return std::move(value).take_error();
    return read_sample(*value, unknown);
}

TEST(Json, record_reader_accepts_any_key_order_unknown_keys_and_the_array_form) {
    auto object = read_sample_text(R"({"size":18446744073709551615,"extra":[{"deep":null}],"name":"n","version":4,"tag":"t"})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->version, 4u);
    EXPECT_EQ(object->name, "n");
    EXPECT_EQ(object->size, UINT64_MAX);
    EXPECT_EQ(object->tag, "t");

    // In the array form an absent optional field still needs its place, filled with null; the same
    // array without the null is refused for its length of 3.
    auto array = read_sample_text(R"([4,"n",7,null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->size, 7u);
    EXPECT_FALSE(array->tag);

    auto missing_optional = read_sample_text(R"({"version":4,"name":"n","size":0})");
    ASSERT_TRUE(missing_optional);
    EXPECT_FALSE(missing_optional->tag);
}

TEST(Json, record_reader_refusals) {
    struct Case {
        std::string_view text;
        std::string_view fragment;
    };
    // 4294967296 is one more than a uint32_t holds and must be refused, not cut to 0. null is
    // refused for a required field, though it stands for an absent tag. The array form needs
    // exactly four elements, so both 3 and 5 are errors.
    const Case cases[] = {
        {R"({"name":"n","size":0})", "missing field `version`"},
        {R"({"version":4.5,"name":"n","size":0})", "field `version`: floating point"},
        {R"({"version":-1,"name":"n","size":0})", "field `version`: integer -1"},
        {R"({"version":"4","name":"n","size":0})", "field `version`: string"},
        {R"({"version":null,"name":"n","size":0})", "field `version`: null"},
        {R"({"version":4294967296,"name":"n","size":0})", "field `version`: integer 4294967296"},
        {R"({"version":4,"name":5,"size":0})", "field `name`: integer"},
        {R"({"version":4,"name":"n","size":0,"tag":5})", "tag must be a string"},
        {R"([4,"n",7])", "invalid length 3"},
        {R"([4,"n",7,null,1])", "invalid length 5"},
        {R"("text")", "invalid type: string"},
    };
    for (const Case& c : cases) {
        auto sample = read_sample_text(c.text);
        ASSERT_FALSE(sample) << c.text;
        EXPECT_NE(sample.error().find(c.fragment), std::string::npos) << c.text << " -> " << sample.error();
    }
}

TEST(Json, record_reader_reads_signed_64_bit_integers_in_range) {
    constexpr std::array<std::string_view, 1> kFields = {"n"};
    struct Case {
        std::string_view text;
        std::optional<int64_t> value;
        std::string_view fragment;
    };
    // Both ends of the int64_t range are read exactly, and one past the upper end is refused. 1.0
    // is refused although its value is whole.
    const Case cases[] = {
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"0", 0, ""},
        {"9223372036854775808", std::nullopt, "integer 9223372036854775808, expected i64"},
        {"1.0", std::nullopt, "floating point, expected i64"},
        {"\"1\"", std::nullopt, "string, expected i64"},
    };
    for (const Case& c : cases) {
        auto value = parse("{\"n\":" + std::string(c.text) + "}");
        ASSERT_TRUE(value) << c.text;
        RecordReader r(*value, kFields, UnknownKeys::skip, ArrayForm::accepted);
        // The argument is evaluated before finish runs, so a failure in i64 is already recorded
        // when finish decides on the result.
        auto n = r.finish(r.i64("n"));
        if (c.value) {
            EXPECT_EQ(n.value(), *c.value);
        } else {
            ASSERT_FALSE(n) << c.text;
            EXPECT_NE(n.error().find(c.fragment), std::string::npos) << n.error();
        }
    }
}

TEST(Json, strict_reader_refuses_unknown_keys_and_the_array_form) {
    auto unknown = read_sample_text(R"({"version":4,"name":"n","size":0,"extra":1})", UnknownKeys::refuse);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown field `extra`");

    // The array has the right length and types, so the array form alone is the reason for the
    // refusal. The reader is already not ok after construction, before a field is read.
    auto value = parse(R"([4,"n",7,null])");
    RecordReader strict(*value, kSampleFields, UnknownKeys::refuse, ArrayForm::refused);
    EXPECT_FALSE(strict.ok());
}

TEST(Json, synced_file_holds_compact_json_and_one_line_feed) {
    ScratchDir dir;
    // The old content is longer than the new, so any of it left behind would show up in the
    // comparison below.
    std::string path = dir.write("r.json", "previous longer content");
    Document doc{{"b", 1}, {"a", "x"}};
    ASSERT_TRUE(write_json_synced(path, doc));
    EXPECT_EQ(*sys::read_file(path), "{\"b\":1,\"a\":\"x\"}\n");

    auto read = read_json(path, [](const Value& v) -> Result<Value> { return v; }, 64);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["a"], "x");
}

TEST(Json, synced_write_names_the_failed_step) {
    ScratchDir dir;
    std::string path = dir / "r.json";
    struct Case {
        sys::FileOp op;
        int nth;
        std::string_view text;
    };
    // The file gets two writes, the JSON text and then the line feed, so nth tells apart two
    // failures of the same operation.
    const Case cases[] = {
        {sys::FileOp::create, 1, "创建 JSON 文件失败: boom"},
        {sys::FileOp::write, 1, "序列化 JSON 失败: boom"},
        {sys::FileOp::write, 2, "写入 JSON 换行失败: boom"},
        {sys::FileOp::sync, 1, "同步 JSON 文件失败: boom"},
    };
    for (const Case& c : cases) {
        int calls = 0;
        // A fresh hook for each case, removed at the end of the iteration, so that one case's
        // fault does not reach the next.
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            // The count goes up only for the operation under test, as && skips it for the others:
            // with write and 2, the first write succeeds and the second fails.
            if (site.op == c.op && ++calls == c.nth) return "boom";
            return std::nullopt;
        });
        auto written = write_json_synced(path, Document{{"a", 1}});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.text);
    }
    // No hook is active here; text that cannot be serialized gets the same prefix as a failed
    // first write.
    Document bad{{"a", std::string("\xff")}};
    auto refused = write_json_synced(path, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("序列化 JSON 失败: ", 0), 0u) << refused.error();
}

TEST(Json, read_json_wraps_open_parse_and_record_errors) {
    ScratchDir dir;
    auto reader = [](const Value& v) { return read_sample(v, UnknownKeys::skip); };
    constexpr uint64_t kBound = 64;

    auto missing = read_json(dir / "missing.json", reader, kBound);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "打开 JSON 文件失败: " + sys::not_found_text());

    auto trailing = read_json(dir.write("t.json", "{} x"), reader, kBound);
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().rfind("解析 JSON 失败: ", 0), 0u) << trailing.error();

    auto incomplete = read_json(dir.write("i.json", "{\"version\":1}\n"), reader, kBound);
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error(), "解析 JSON 失败: missing field `name`");

    std::string record = "{\"version\":1,\"name\":\"n\",\"size\":2}";
    // Pads the 33-byte record with spaces to exactly 64 bytes, which is still accepted. The 65th
    // byte below is a space too, harmless to the parser, so the size alone causes that refusal.
    record.resize(kBound, ' ');
    EXPECT_TRUE(read_json(dir.write("full.json", record), reader, kBound));
    auto oversized = read_json(dir.write("over.json", record + " "), reader, kBound);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error(), "解析 JSON 失败: the file holds more than 64 bytes");
}

}  // namespace
}  // namespace norvex::json
