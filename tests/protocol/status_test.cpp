/*
 * Pins the JSON form of SearchStatus and SearchStatusReason, for the writer byte by byte and for
 * the reader by what it accepts and refuses. Most reader cases start from minimal_json(), change
 * one spot, and pass the dumped text to read_search_status. The expected value is minimal_status()
 * with the matching change, so kMinimalJson and minimal_status() must describe the same status;
 * the first write test ties them together. Faults that a Json value cannot hold, such as duplicate
 * keys, are given as raw text instead.
 */
#include "protocol/status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "support/status_samples.hpp"

namespace norvex {
namespace {

using test::full_status;
using test::minimal_status;
using test::sample_reason;
using Json = nlohmann::ordered_json;

// Compared as a whole string, so key order and spacing count. Some absent values are written as
// null, such as indexRevision, while reason and a target's activeGenerationId and durableNextUsn
// are left out altogether.
constexpr std::string_view kMinimalJson =
    R"({"schemaVersion":1,"daemonProtocolVersion":null,"daemonInstanceId":null,"platform":"darwin",)"
    R"("lifecycle":"ready","daemonReachable":false,"searchable":false,"indexRevision":null,)"
    R"("counts":{"total":0,"files":0,"dirs":0},)"
    R"("capabilities":{"continuousFreshness":false,"refreshBarrier":false,"incrementalCheckpoint":false,)"
    R"("perTargetFreshness":false,"elevation":"required-for-fast-path"},)"
    R"("freshness":{"mode":"continuous-usn","phase":"inactive","needsElevation":false,)"
    R"("lastSuccessfulUpdateAtUnixMs":null,"lastObservedChangeAtUnixMs":null},)"
    R"("targets":[{"id":"/","kind":"root","root":"/","searchable":false,"indexRevision":null,)"
    R"("freshnessPhase":"not-applicable","lastSuccessfulUpdateAtUnixMs":null}]})";

// A target with its optional fields filled in. The USN and the time stamp are JSON strings, unlike
// the counts, which are numbers. Chinese text stays as plain UTF-8, while quotes, tabs and line
// feeds in the message are escaped.
constexpr std::string_view kFullTargetJson =
    R"({"id":"C","kind":"volume","root":"C:\\","searchable":true,"indexRevision":"r-41-1700000000000000000-2",)"
    R"("freshnessPhase":"watching","activeGenerationId":"g-0123456789abcdef","durableNextUsn":"-12",)"
    R"("lastSuccessfulUpdateAtUnixMs":"1700000000123",)"
    R"("reason":{"code":"storage-full","recoverable":true,"message":"写入失败: \"disk\"\tfull\n"}})";

// A failed read is reported here with its text and then gives a default status, so that the
// caller's comparison still runs and value() is not called on a failed result.
SearchStatus read_ok(std::string_view text) {
    Result<SearchStatus> status = read_search_status(text);
    EXPECT_TRUE(status.ok()) << status.error() << "\n" << text;
    return status.ok() ? std::move(status).value() : SearchStatus{};
}

// Parses afresh on each call, so a change made for one case cannot leak into the next. The ordered
// Json type keeps the keys in the order of the text, which the array form below depends on.
Json minimal_json() { return Json::parse(kMinimalJson); }

TEST(StatusWrite, emits_compact_camel_case_keys_in_declared_order) {
    EXPECT_EQ(write_status_json(minimal_status()), kMinimalJson);

    std::string full = write_status_json(full_status());
    EXPECT_NE(full.find(std::string("\"targets\":[") + std::string(kFullTargetJson) + "]"), std::string::npos) << full;
    // The total is UINT64_MAX, which would come out changed if the count passed through a signed
    // integer or a double.
    EXPECT_NE(full.find(R"("counts":{"total":18446744073709551615,"files":7,"dirs":3})"), std::string::npos);
    EXPECT_NE(
        full.find(R"("lastSuccessfulUpdateAtUnixMs":"1700000000123","lastObservedChangeAtUnixMs":"1700000000456")"),
        std::string::npos);
    // The reason of the status itself comes last, after the targets, and has the same form as the
    // reason inside a target.
    EXPECT_TRUE(full.ends_with(
        R"(,"reason":{"code":"storage-full","recoverable":true,"message":"写入失败: \"disk\"\tfull\n"}})"));
    // The message holds a line feed, so this shows that it is escaped and that the document stays
    // on one line.
    EXPECT_EQ(full.find_first_of("\r\n"), std::string::npos);
}

TEST(StatusWrite, invalid_utf8_is_written_as_replacement_character) {
    SearchStatusReason reason{SearchStatusReasonCode::Io, true, "open /tmp/\xFF\xFE: failed"};
    std::string text = write_status_json(reason);
    Result<SearchStatusReason> back = read_search_status_reason(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Each of the two bad bytes becomes a replacement character of its own, and the text around
    // them survives. Without the replacement the output would not be valid JSON and could not be
    // read back.
    EXPECT_EQ(back->message, "open /tmp/\uFFFD\uFFFD: failed");
}

TEST(StatusRead, round_trips_what_was_written) {
    // The default-constructed status is included because its fields have not been filled in by a
    // sample: what the writer makes of the bare defaults must be readable too.
    for (const SearchStatus& status : {full_status(), minimal_status(), SearchStatus{}}) {
        EXPECT_EQ(read_ok(write_status_json(status)), status);
    }
    Result<SearchStatusReason> reason = read_search_status_reason(write_status_json(sample_reason()));
    ASSERT_TRUE(reason.ok()) << reason.error();
    EXPECT_EQ(*reason, sample_reason());
}

TEST(StatusRead, accepts_absent_forms_alternative_forms_and_white_space) {
    // A case makes the same change twice: change edits the JSON, and expect edits the status that
    // should be read from it. An expect that does nothing says that the new form means the same as
    // the minimal document.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::function<void(SearchStatus&)> expect;
    };
    const std::vector<Case> cases = {
        {"reason null reads as absent", [](Json& j) { j["reason"] = nullptr; }, [](SearchStatus&) {}},
        {"optional top-level keys missing",
         [](Json& j) {
             // These three keys are null in kMinimalJson, so leaving them out must read the same
             // as null.
             j.erase("daemonProtocolVersion");
             j.erase("daemonInstanceId");
             j.erase("indexRevision");
         },
         [](SearchStatus&) {}},
        {"optional target keys null and missing",
         [](Json& j) {
             // Swaps the two absent forms: the keys that the writer leaves out are set to null,
             // and the two that it writes as null are removed.
             Json& t = j["targets"][0];
             t["activeGenerationId"] = nullptr;
             t["durableNextUsn"] = nullptr;
             t["reason"] = nullptr;
             t.erase("indexRevision");
             t.erase("lastSuccessfulUpdateAtUnixMs");
         },
         [](SearchStatus&) {}},
        {"keys in any order",
         [](Json& j) {
             // Ordered objects keep insertion order, so filling a new one from the last key to the
             // first reverses the document.
             Json reordered = Json::object();
             for (auto it = j.rbegin(); it != j.rend(); ++it) reordered[it.key()] = *it;
             j = reordered;
         },
         [](SearchStatus&) {}},
        {"empty targets", [](Json& j) { j["targets"] = Json::array(); }, [](SearchStatus& s) { s.targets.clear(); }},
        {"enum as an object with null",
         [](Json& j) {
             // The object form of an enum has the variant's text as its only key and null as its
             // value, so this equals the plain text "failed".
             j["lifecycle"] = {{"failed", nullptr}};
         },
         [](SearchStatus& s) { s.lifecycle = SearchLifecycle::Failed; }},
        {"record as an array in field order",
         [](Json& j) {
             // This list becomes a JSON array. Its places follow the field order total, files,
             // dirs, and the last one also tries the largest u64.
             j["counts"] = {1, 2, 18446744073709551615ULL};
         },
         [](SearchStatus& s) {
             s.counts = {1, 2, UINT64_MAX};
         }},
        {"target as an array with nulls",
         [](Json& j) {
             // All ten fields have a place here, and absent ones are held open with null: the "5"
             // is read as durableNextUsn only because a null stands for activeGenerationId before
             // it.
             j["targets"][0] = Json::parse(R"(["i","volume","D:\\",true,null,"degraded",null,"5",null,null])");
         },
         [](SearchStatus& s) {
             SearchTargetStatus& t = s.targets[0];
             // The array replaces the whole target, so the expectation starts from a default one
             // and not from the minimal target. The kind is not set, so this case relies on volume
             // being the default.
             t = SearchTargetStatus{};
             t.id = "i";
             t.root = "D:\\";
             t.searchable = true;
             t.freshness_phase = SearchFreshnessPhase::Degraded;
             t.durable_next_usn = "5";
         }},
        {"reason code unknown",
         [](Json& j) {
             // The text "unknown" is a code of its own. It does not mean that unlisted codes are
             // accepted: the next test refuses "nope".
             j["reason"] = {{"code", "unknown"}, {"recoverable", false}, {"message", ""}};
         },
         [](SearchStatus& s) {
             s.reason = SearchStatusReason{SearchStatusReasonCode::Unknown, false, ""};
         }},
    };
    for (const Case& c : cases) {
        Json j = minimal_json();
        c.change(j);
        SearchStatus expected = minimal_status();
        c.expect(expected);
        EXPECT_EQ(read_ok(j.dump()), expected) << c.what;
    }

    // The whole document in array form, and white space around it.
    const Json as_object = minimal_json();
    // Only the outermost record becomes an array. The records inside it stay objects, so this also
    // shows that both forms may be mixed in one document.
    Json as_array = Json::array();
    for (const auto& [key, value] : as_object.items()) as_array.push_back(value);
    // The minimal document has no reason key, so the loop adds nothing for it and its place at the
    // end is filled here.
    as_array.push_back(nullptr);  // reason
    EXPECT_EQ(read_ok(" \t\r\n" + as_array.dump() + "\r\n"), minimal_status());
}

TEST(StatusRead, refuses_the_whole_document_on_any_fault) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string error;  // expected within the message; empty when any message will do
    };
    // The cases hold one fault each. The numbers sit just past their range: 4294967296 is 2^32,
    // one more than a u32 can hold, and 18446744073709551616 is 2^64. Optional fields may be
    // absent, but a value that is present must still have the right type and range.
    const std::vector<Case> cases = {
        {"required record missing", [](Json& j) { j.erase("counts"); }, "missing field `counts`"},
        {"required flag missing", [](Json& j) { j["targets"][0].erase("searchable"); }, "missing field `searchable`"},
        {"unknown key at top", [](Json& j) { j["extra"] = 1; }, "unknown field `extra`"},
        {"unknown key in a target", [](Json& j) { j["targets"][0]["newField"] = "x"; }, "unknown field `newField`"},
        {"unknown key in counts", [](Json& j) { j["counts"]["links"] = 0; }, "unknown field `links`"},
        {"unknown key in a target reason",
         [](Json& j) {
             // The three known fields are present and valid, so the extra key is the only cause
             // for refusal.
             j["targets"][0]["reason"] = {{"code", "io"}, {"recoverable", true}, {"message", ""}, {"x", 1}};
         },
         "unknown field `x`"},
        {"required record null", [](Json& j) { j["counts"] = nullptr; }, ""},
        {"required flag null", [](Json& j) { j["searchable"] = nullptr; }, ""},
        {"required enum null", [](Json& j) { j["platform"] = nullptr; }, ""},
        {"required text null", [](Json& j) { j["targets"][0]["id"] = nullptr; }, ""},
        {"targets null", [](Json& j) { j["targets"] = nullptr; }, ""},
        {"targets an object", [](Json& j) { j["targets"] = Json::object(); }, ""},
        {"enum with capital letter", [](Json& j) { j["lifecycle"] = "Ready"; }, "unknown variant `Ready`"},
        {"enum text not in table", [](Json& j) { j["freshness"]["mode"] = "usn"; }, "unknown variant `usn`"},
        {"reason code not in table",
         [](Json& j) {
             j["reason"] = {{"code", "nope"}, {"recoverable", true}, {"message", ""}};
         },
         "unknown variant `nope`"},
        {"enum object with a value",
         [](Json& j) {
             // The object form takes nothing but null after the variant's text.
             j["lifecycle"] = {{"ready", 1}};
         },
         ""},
        {"enum object with two keys",
         [](Json& j) {
             // Both keys are valid variants with null, so the refusal comes from there being two
             // of them.
             j["lifecycle"] = {{"ready", nullptr}, {"failed", nullptr}};
         },
         ""},
        {"enum empty object", [](Json& j) { j["lifecycle"] = Json::object(); }, ""},
        {"enum as number", [](Json& j) { j["lifecycle"] = 3; }, ""},
        {"negative count", [](Json& j) { j["counts"]["total"] = -1; }, ""},
        {"fractional count", [](Json& j) { j["counts"]["total"] = 1.5; }, ""},
        {"count as text", [](Json& j) { j["counts"]["total"] = "1"; }, ""},
        {"count above u64", [](Json& j) { j["counts"]["total"] = Json::parse("18446744073709551616"); }, ""},
        {"count with exponent", [](Json& j) { j["counts"]["total"] = Json::parse("1e2"); }, ""},
        {"schema version above u32", [](Json& j) { j["schemaVersion"] = 4294967296ULL; }, ""},
        {"protocol version negative", [](Json& j) { j["daemonProtocolVersion"] = -1; }, ""},
        {"protocol version above u32", [](Json& j) { j["daemonProtocolVersion"] = 4294967296ULL; }, ""},
        {"flag as number", [](Json& j) { j["searchable"] = 1; }, ""},
        {"text as number", [](Json& j) { j["daemonInstanceId"] = 5; }, ""},
        {"time stamp as number", [](Json& j) { j["freshness"]["lastSuccessfulUpdateAtUnixMs"] = 1700000000123ULL; },
         ""},
        {"record array too short",
         [](Json& j) {
             // Counts have three fields; this array and the one with four values miss that number
             // by one on either side.
             j["counts"] = {1, 2};
         },
         ""},
        {"record array too long",
         [](Json& j) {
             j["counts"] = {1, 2, 3, 4};
         },
         ""},
        {"document is not an object", [](Json& j) { j = "status"; }, ""},
    };
    for (const Case& c : cases) {
        Json j = minimal_json();
        c.change(j);
        Result<SearchStatus> status = read_search_status(j.dump());
        // Stops the test if the document was accepted, because the next line reads the error of
        // the result.
        ASSERT_FALSE(status.ok()) << c.what;
        // Searching for an empty string succeeds at position 0, so cases without an expected text
        // check the refusal alone.
        EXPECT_NE(status.error().find(c.error), std::string::npos) << c.what << ": " << status.error();
    }
}

TEST(StatusRead, refuses_malformed_text) {
    const std::string doc(kMinimalJson);
    // The duplicate key case puts a second searchable in front of the valid document, and the
    // truncated one lacks only its closing brace. The 100,000 open brackets must give an error and
    // not use up the stack.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"white space only", " \n"},
        {"null", "null"},
        {"trailing text", doc + " x"},
        {"second value", doc + "{}"},
        {"truncated", doc.substr(0, doc.size() - 1)},
        {"duplicate key", "{\"searchable\":true," + doc.substr(1)},
        {"duplicate key in a target", std::string(R"({"targets":[{"id":"a","id":"b"}]})")},
        {"nesting far too deep", std::string(100000, '[') + std::string(100000, ']')},
        {"nested deep inside a field", R"({"reason":)" + std::string(200, '[') + std::string(200, ']') + "}"},
        {"invalid UTF-8 in a string", "{\"daemonInstanceId\":\"\xFF\"}"},
        {"lone surrogate escape", R"({"daemonInstanceId":"\ud800"})"},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(read_search_status(text).ok()) << what;
        // The reason reader gets the same texts. Only the refusal is checked, since a status
        // document would not pass as a reason even when well formed.
        EXPECT_FALSE(read_search_status_reason(text).ok()) << what;
    }
    // The two values differ, true first and false later, so neither may silently win; the message
    // has to name the repeated key.
    EXPECT_NE(read_search_status("{\"searchable\":true," + doc.substr(1)).error().find("duplicate field `searchable`"),
              std::string::npos);
}

TEST(StatusRead, reason_accepts_its_alternative_forms) {
    // The array follows the order code, recoverable, message. The object has its keys in another
    // order and gives the code in its object form.
    const std::vector<std::pair<std::string, SearchStatusReason>> cases = {
        {R"(["journal-gap",true,"gap"])", {SearchStatusReasonCode::JournalGap, true, "gap"}},
        {R"({"message":"m","code":{"io":null},"recoverable":false})", {SearchStatusReasonCode::Io, false, "m"}},
    };
    for (const auto& [text, expected] : cases) {
        Result<SearchStatusReason> reason = read_search_status_reason(text);
        ASSERT_TRUE(reason.ok()) << text << ": " << reason.error();
        EXPECT_EQ(*reason, expected);
    }
    // The message is required: neither leaving it out nor null is accepted, although an empty text
    // is a valid message.
    EXPECT_FALSE(read_search_status_reason(R"({"code":"io","recoverable":true})").ok());
    EXPECT_FALSE(read_search_status_reason(R"({"code":"io","recoverable":true,"message":null})").ok());
}

TEST(StatusEnums, texts_round_trip_and_match_exactly) {
    // The index is used as the enumerator's value, so the enumerators must count up from 0 in the
    // order of the text table.
    for (size_t i = 0; i < StatusEnumTexts<SearchStatusReasonCode>::texts.size(); ++i) {
        auto code = static_cast<SearchStatusReasonCode>(i);
        EXPECT_EQ(enum_from_text<SearchStatusReasonCode>(enum_text(code)), code);
    }
    // The loop above would still pass if two codes had swapped their texts, so one text is pinned
    // by itself.
    EXPECT_EQ(enum_text(SearchFreshnessPhase::NotApplicable), "not-applicable");
    // Matching is case-sensitive: "ready" is the text in use.
    EXPECT_EQ(enum_from_text<SearchLifecycle>("Ready"), std::nullopt);
}

}  // namespace
}  // namespace norvex
