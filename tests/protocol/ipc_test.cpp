/*
 * Pins the line protocol between client and daemon in both directions. A message is one line: a
 * keyword, fields split at single spaces and, for some forms, free text or JSON that runs to the
 * end. Encoders add the line feed, and decoders take the line without it. Malformed numbers in a
 * request are errors, while the plain reply fields read them as zero; the versioned replies carry
 * JSON and are checked strictly, in a fixed order.
 */
#include "protocol/ipc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/status_samples.hpp"

namespace norvex {
namespace {

using test::full_status;
using test::minimal_status;
using test::sample_reason;

// The failed expectation doesn't stop the test, so a default Response is returned and the caller's
// comparison goes on. The error is read only when decoding failed, because the message after the
// expectation is evaluated only then.
Response decoded(std::string_view line) {
    Result<Response> r = Response::decode(line);
    EXPECT_TRUE(r.ok()) << line << " -> " << r.error();
    return r.ok() ? std::move(r).value() : Response{};
}

// An unexpected success returns empty text, which matches none of the errors the callers expect,
// so they fail as well.
std::string decode_error(std::string_view line) {
    Result<Response> r = Response::decode(line);
    EXPECT_FALSE(r.ok()) << line;
    return r.ok() ? std::string() : r.error();
}

// Has no line feed, so callers comparing with encode() add one. The 1 belongs to the line itself
// and is separate from the schema version inside the JSON.
std::string status_v2_line(const SearchStatus& status) { return "STATUS_V2 1 " + write_status_json(status); }

TEST(RequestEncode, writes_every_request_line) {
    struct Case {
        Request request;
        std::string line;
    };
    // The struct holds query, limit and drive, but the line puts the drive first and the query
    // last, where its spaces need no quoting. An empty query still leaves the space after the
    // limit.
    const std::vector<Case> cases = {
        {{Request::Search{"a b", 50, '/'}}, "SEARCH / 50 a b\n"},
        {{Request::Search{"", 10, 'C'}}, "SEARCH C 10 \n"},
        {{Request::Search{"x", UINT64_MAX, 'D'}}, "SEARCH D 18446744073709551615 x\n"},
        {{Request::Status{}}, "STATUS\n"},
        {{Request::StatusV2{1}}, "STATUS_V2 1\n"},
        {{Request::Refresh{}}, "REFRESH\n"},
        {{Request::Stop{}}, "STOP\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.request.encode(), c.line);
}

TEST(RequestEncode, line_breaks_in_a_query_become_spaces) {
    // Each break character becomes one space, so "\r\n" turns into two. Without this a query could
    // end its line early and start a second request.
    EXPECT_EQ((Request{Request::Search{"a\nb\r\nc", 5, '/'}}).encode(), "SEARCH / 5 a b  c\n");
}

TEST(RequestDecode, reads_each_form_and_names_each_fault) {
    struct Case {
        std::string text;
        std::optional<Request> request;
        std::string error;
    };
    // Numbers may have one '+' and leading zeros, but a value one past the type's maximum is
    // refused, not wrapped. Only the first character of the drive field counts, so "CD" reads as
    // 'C'. The query is the untouched rest after the limit: "x  y " keeps its spaces. Two spaces
    // make an empty field, hence "missing drive" for "SEARCH  1 x" and "bad max" for "SEARCH C
    // report". Keywords match exactly, so "STATUS " is unknown.
    const Case cases[] = {
        {"STATUS", Request{Request::Status{}}, ""},
        {"STOP", Request{Request::Stop{}}, ""},
        {"REFRESH", Request{Request::Refresh{}}, ""},
        {"STATUS_V2 1", Request{Request::StatusV2{1}}, ""},
        {"STATUS_V2 +1", Request{Request::StatusV2{1}}, ""},
        {"STATUS_V2 0001", Request{Request::StatusV2{1}}, ""},
        {"STATUS_V2 4294967295", Request{Request::StatusV2{4294967295u}}, ""},
        {"STATUS_V2 ", std::nullopt, "bad STATUS_V2 schema version"},
        {"STATUS_V2 -1", std::nullopt, "bad STATUS_V2 schema version"},
        {"STATUS_V2 +", std::nullopt, "bad STATUS_V2 schema version"},
        {"STATUS_V2 1 ", std::nullopt, "bad STATUS_V2 schema version"},
        {"STATUS_V2 x", std::nullopt, "bad STATUS_V2 schema version"},
        {"STATUS_V2 4294967296", std::nullopt, "bad STATUS_V2 schema version"},
        {"SEARCH C 10", Request{Request::Search{"", 10, 'C'}}, ""},
        {"SEARCH CD 10 a b", Request{Request::Search{"a b", 10, 'C'}}, ""},
        {"SEARCH / 18446744073709551615 x  y ", Request{Request::Search{"x  y ", UINT64_MAX, '/'}}, ""},
        {"SEARCH C 10 ", Request{Request::Search{"", 10, 'C'}}, ""},
        {"SEARCH ", std::nullopt, "missing drive"},
        {"SEARCH  1 x", std::nullopt, "missing drive"},
        {"SEARCH C", std::nullopt, "missing max"},
        {"SEARCH C  report", std::nullopt, "bad max"},
        {"SEARCH C -1 report", std::nullopt, "bad max"},
        {"SEARCH C 18446744073709551616 x", std::nullopt, "bad max"},
        {"status", std::nullopt, "unknown request: status"},
        {"STATUS ", std::nullopt, "unknown request: STATUS "},
        {"STATUS_V2", std::nullopt, "unknown request: STATUS_V2"},
        {"SEARCH", std::nullopt, "unknown request: SEARCH"},
        {" STOP", std::nullopt, "unknown request:  STOP"},
    };
    for (const Case& c : cases) {
        auto parsed = Request::decode(c.text);
        if (c.request) {
            ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.request) << c.text;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(RequestRoundTrip, every_encoded_request_decodes_to_itself) {
    // The queries hold no line breaks, since encoding replaces those and the comparison would
    // fail. Both ends of the limit's range, 0 and UINT64_MAX, must survive.
    const std::vector<Request> requests = {
        {Request::Search{"a  b ", 50, '/'}}, {Request::Search{"", 0, 'C'}},
        {Request::Search{"x", UINT64_MAX, 'D'}}, {Request::Status{}},
        {Request::StatusV2{1}}, {Request::StatusV2{UINT32_MAX}},
        {Request::Refresh{}}, {Request::Stop{}},
    };
    for (const Request& request : requests) {
        std::string line = request.encode();
        // Checked first, so that pop_back removes the terminator and never a character of the
        // message.
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        auto decoded_request = Request::decode(line);
        ASSERT_TRUE(decoded_request.ok()) << line << ": " << decoded_request.error();
        EXPECT_EQ(*decoded_request, request) << line;
    }
}

TEST(ResponseEncode, writes_every_reply_line) {
    struct Case {
        Response response;
        std::string line;
    };
    // STATUS and REFRESHED print their time with three decimals and DONE with two, so 12.3456
    // becomes 12.35. The double nearest to 1.0005 lies just below it, which is why the text is
    // 1.000 and not 1.001. REFRESHED writes its flag as 1 or 0 ahead of the time, though the
    // struct holds it last.
    const std::vector<Case> cases = {
        {{Response::Ok{}}, "OK\n"},
        {{Response::Status{1, 2, 3, 2.5}}, "STATUS 1 2 3 2.500\n"},
        {{Response::Status{0, 0, 0, 0.0}}, "STATUS 0 0 0 0.000\n"},
        {{Response::Refreshed{3, 1, 0.5, true}}, "REFRESHED 3 1 1 0.500\n"},
        {{Response::Refreshed{0, 2, 1.0005, false}}, "REFRESHED 0 2 0 1.000\n"},
        {{Response::Result{"C:\\dir with space\\a.txt"}}, "RESULT C:\\dir with space\\a.txt\n"},
        {{Response::Result{""}}, "RESULT \n"},
        {{Response::Done{3, 12.3456}}, "DONE 3 12.35\n"},
        {{Response::Done{0, 0.004}}, "DONE 0 0.00\n"},
        {{Response::Err{"unknown request: FOO"}}, "ERR unknown request: FOO\n"},
        {{Response::StatusV2{1, minimal_status()}}, status_v2_line(minimal_status()) + "\n"},
        {{Response::ErrV2{1, sample_reason()}}, "ERR_V2 1 " + write_status_json(sample_reason()) + "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.response.encode(), c.line);
}

// A file name may hold a line feed on POSIX; written raw it would end the RESULT line and could forge a
// terminal line for the client.
TEST(ResponseEncode, line_breaks_in_paths_and_messages_become_replacement_characters) {
    std::string forged = Response{Response::Result{"x\nDONE 0 0.00"}}.encode();
    // The expected text is split into two literals because a hex escape takes in each hex digit
    // that follows: "\xBD" directly before "DONE" would swallow the 'D'.
    EXPECT_EQ(forged,
              "RESULT x\xEF\xBF\xBD"
              "DONE 0 0.00\n");
    // The replacement can't be undone: decoding gives a path holding U+FFFD, not the original
    // name.
    EXPECT_EQ(decoded(forged.substr(0, forged.size() - 1)), (Response{Response::Result{"x\uFFFDDONE 0 0.00"}}));

    // Each break character is replaced by itself, so "\r\n" leaves two replacement characters.
    EXPECT_EQ((Response{Response::Err{"a\r\nb"}}).encode(),
              "ERR a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\n");
    // The JSON lines escape their own line breaks.
    std::string status_line = Response{Response::StatusV2{1, full_status()}}.encode();
    // The first break found is also the last character, so the document itself holds none.
    EXPECT_EQ(status_line.find_first_of("\r\n"), status_line.size() - 1);
}

TEST(ResponseRoundTrip, every_variant_decodes_to_what_was_encoded) {
    // The times are chosen to survive printing: 0.125 fits the three decimals of REFRESHED and
    // 1.25 the two of DONE. A value such as 0.0005 would come back changed.
    const std::vector<Response> responses = {
        {Response::Ok{}},
        {Response::Status{10, 4, 6, 0.5}},
        {Response::StatusV2{1, full_status()}},
        {Response::StatusV2{1, minimal_status()}},
        {Response::ErrV2{1, sample_reason()}},
        {Response::Refreshed{3, 1, 2.5, true}},
        {Response::Refreshed{UINT64_MAX, 0, 0.125, false}},
        {Response::Result{"/Users/me/a b.txt"}},
        {Response::Done{3, 1.25}},
        {Response::Err{"boom: 失败"}},
    };
    for (const Response& response : responses) {
        std::string line = response.encode();
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(decoded(line), response) << line;
        // A reply that arrives with a CRLF ending must read the same once its line feed is gone.
        EXPECT_EQ(decoded(line + "\r"), response) << line;
    }
}

TEST(ResponseDecode, reads_tolerant_fields_and_refuses_unknown_lines) {
    struct Case {
        std::string line;
        Response expected;
    };
    // A missing, malformed or overflowing number reads as zero without touching its neighbours,
    // and surplus fields are ignored. In "STATUS 1  2 3 4" the double space is an empty second
    // field, so the values are 1, 0, 2 and 3.0, and the 4 is dropped. The refreshed flag is true
    // only for exactly "1", not for "true" or "01". Carriage returns are stripped at the end of
    // the line alone, so those inside a RESULT path stay.
    const std::vector<Case> cases = {
        {"OK\r\r", {Response::Ok{}}},
        {"STATUS 10 4 6 0.5", {Response::Status{10, 4, 6, 0.5}}},
        {"STATUS 10", {Response::Status{10, 0, 0, 0.0}}},
        {"STATUS x -1 +7 abc", {Response::Status{0, 0, 7, 0.0}}},
        {"STATUS 1  2 3 4", {Response::Status{1, 0, 2, 3.0}}},
        {"STATUS 18446744073709551615 18446744073709551616 ++1 1 extra", {Response::Status{UINT64_MAX, 0, 0, 1.0}}},
        {"STATUS ", {Response::Status{}}},
        {"REFRESHED 3 1 1 2.5", {Response::Refreshed{3, 1, 2.5, true}}},
        {"REFRESHED 3 1 true 2.5", {Response::Refreshed{3, 1, 2.5, false}}},
        {"REFRESHED 3 1 01 2.5", {Response::Refreshed{3, 1, 2.5, false}}},
        {"REFRESHED 3 1", {Response::Refreshed{3, 1, 0.0, false}}},
        {"RESULT ", {Response::Result{""}}},
        {"RESULT a  b c\r", {Response::Result{"a  b c"}}},
        {"RESULT \r\rx", {Response::Result{"\r\rx"}}},
        {"DONE 3 1.25", {Response::Done{3, 1.25}}},
        {"ERR ", {Response::Err{""}}},
        {"ERR a b ", {Response::Err{"a b "}}},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded(c.line), c.expected) << c.line;

    // The error repeats the line after trailing carriage returns are removed, as the "status" row
    // shows. "OK\r\n" ends in a line feed, so its carriage return isn't trailing and stays. ERR
    // and DONE need the space after the keyword, even with nothing behind it.
    const std::vector<std::pair<std::string, std::string>> unknown = {
        {"", "unknown response: "},
        {"OK ", "unknown response: OK "},
        {"OK\r\n", "unknown response: OK\r\n"},
        {" OK", "unknown response:  OK"},
        {"ok", "unknown response: ok"},
        {"ERR", "unknown response: ERR"},
        {"DONE", "unknown response: DONE"},
        {"status 1 2 3 4\r", "unknown response: status 1 2 3 4"},
        {"RESULTS x", "unknown response: RESULTS x"},
    };
    for (const auto& [line, error] : unknown) EXPECT_EQ(decode_error(line), error) << line;
}

TEST(ResponseDecode, reads_float_fields_or_zero) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The whole field has to be a number, so "1e", "0x10" and "1,5" give zero instead of the part
    // that could be read. A value too large becomes infinity, unlike an integer field, where
    // overflow gives zero; one too small becomes 0.0.
    const std::vector<std::pair<std::string, double>> cases = {
        {"0.5", 0.5},    {"+1.5", 1.5},       {"-2", -2.0},       {"1e3", 1000.0}, {"1E-2", 0.01},  {".5", 0.5},
        {"5.", 5.0},     {"inf", kInf},       {"INFINITY", kInf}, {"-Inf", -kInf}, {"1e999", kInf}, {"-1e999", -kInf},
        {"1e-999", 0.0}, {"0.0000e400", 0.0}, {"", 0.0},          {".", 0.0},      {"e5", 0.0},     {"1e", 0.0},
        {"1e+", 0.0},    {"0x10", 0.0},       {" 1", 0.0},        {"1\t", 0.0},    {"+-1", 0.0},    {"infinit", 0.0},
        {"nan(1)", 0.0}, {"1,5", 0.0},
    };
    for (const auto& [text, value] : cases) {
        Response r = decoded("DONE 1 " + text);
        // Has to hold before std::get, which throws when the variant carries another alternative.
        ASSERT_TRUE(std::holds_alternative<Response::Done>(r.message)) << text;
        EXPECT_EQ(std::get<Response::Done>(r.message).elapsed_ms, value) << text;
    }
    // NaN compares unequal to itself, so these spellings can't go into the table above.
    for (const char* nan : {"nan", "NaN", "-NAN"}) {
        EXPECT_TRUE(std::isnan(std::get<Response::Done>(decoded(std::string("DONE 1 ") + nan).message).elapsed_ms));
    }
}

TEST(ResponseDecode, status_v2_checks_run_in_order) {
    const std::string doc = write_status_json(minimal_status());
    // One byte past the limit, and not JSON either: the error it draws shows which check came
    // first.
    const std::string oversized(kMaxReplyJsonBytes + 1, 'x');
    // Valid JSON whose own schema version disagrees with the 1 on the line, so it passes the
    // earlier checks and reaches the last one.
    SearchStatus wrong_schema = minimal_status();
    wrong_schema.schema_version = 2;
    // The order is version syntax, supported version, presence of JSON, length, parsing and the
    // version inside the document. So "+0002" with an oversized body reports the version, not the
    // length. 4294967297 is 2^32 + 1 and would pass as 1 if it were cut to 32 bits. Stripping the
    // carriage returns from "1\r\r" leaves no JSON at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"STATUS_V2 ", "bad STATUS_V2 schema version"},
        {"STATUS_V2 x " + doc, "bad STATUS_V2 schema version"},
        {"STATUS_V2 -1 " + doc, "bad STATUS_V2 schema version"},
        {"STATUS_V2 4294967297 " + doc, "bad STATUS_V2 schema version"},
        {"STATUS_V2  1 " + doc, "bad STATUS_V2 schema version"},
        {"STATUS_V2 2", "unsupported STATUS_V2 schema version: 2"},
        {"STATUS_V2 +0002 " + oversized, "unsupported STATUS_V2 schema version: 2"},
        {"STATUS_V2 1", "missing STATUS_V2 JSON"},
        {"STATUS_V2 1\r\r", "missing STATUS_V2 JSON"},
        {"STATUS_V2 1 " + oversized, "STATUS_V2 JSON exceeds maximum length"},
        {"STATUS_V2 1 " + write_status_json(wrong_schema), "STATUS_V2 schema version mismatch"},
    };
    // The label is cut to 40 characters, or a failure would print an oversized body in full.
    for (const auto& [line, error] : cases) EXPECT_EQ(decode_error(line), error) << line.substr(0, 40);

    // With a space after the version, empty text counts as JSON that is present but doesn't parse;
    // without the space the error is "missing".
    for (const std::string& bad_json : {std::string(""), std::string("{"), doc + " x", std::string("null")}) {
        EXPECT_TRUE(decode_error("STATUS_V2 1 " + bad_json).starts_with("invalid STATUS_V2 JSON: ")) << bad_json;
    }
    EXPECT_EQ(decoded("STATUS_V2 +1 " + doc), (Response{Response::StatusV2{1, minimal_status()}}));
}

TEST(ResponseDecode, status_v2_length_limit_is_inclusive) {
    SearchStatus status = minimal_status();
    // Set to empty text so that the key and quotes are already counted in base. Each 'd' then adds
    // exactly one byte, and base + (kMaxReplyJsonBytes - base) lands on the limit.
    status.daemon_instance_id = "";
    size_t base = write_status_json(status).size();
    status.daemon_instance_id = std::string(kMaxReplyJsonBytes - base, 'd');
    std::string at_limit = write_status_json(status);
    // Confirms the arithmetic; otherwise the decode below might test a length short of the limit.
    ASSERT_EQ(at_limit.size(), kMaxReplyJsonBytes);
    EXPECT_EQ(decoded("STATUS_V2 1 " + at_limit), (Response{Response::StatusV2{1, status}}));

    // One more byte, with the JSON still valid, so length is the sole ground for refusal.
    status.daemon_instance_id->push_back('d');
    EXPECT_EQ(decode_error("STATUS_V2 1 " + write_status_json(status)), "STATUS_V2 JSON exceeds maximum length");
}

TEST(ResponseDecode, err_v2_checks_run_in_order) {
    const std::string reason = write_status_json(sample_reason());
    // The checks come in the same order as for STATUS_V2. The body of spaces is one byte too long
    // and reports its length before anything tries to parse it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ERR_V2 ", "bad ERR_V2 schema version"},
        {"ERR_V2 x " + reason, "bad ERR_V2 schema version"},
        {"ERR_V2 3 " + reason, "unsupported ERR_V2 schema version: 3"},
        {"ERR_V2 1", "missing ERR_V2 JSON"},
        {"ERR_V2 1 " + std::string(kMaxReplyJsonBytes + 1, ' '), "ERR_V2 JSON exceeds maximum length"},
    };
    for (const auto& [line, error] : cases) EXPECT_EQ(decode_error(line), error) << line.substr(0, 40);
    // The text is well-formed JSON, so it is refused for its content, yet the error has the same
    // prefix as a syntax error.
    EXPECT_TRUE(decode_error("ERR_V2 1 {\"code\":\"nope\",\"recoverable\":true,\"message\":\"m\"}")
                    .starts_with("invalid ERR_V2 JSON: "));
    // Spaces after the document are accepted, while other trailing text, as in the STATUS_V2 test,
    // is not.
    EXPECT_EQ(decoded("ERR_V2 1 " + reason + "  "), (Response{Response::ErrV2{1, sample_reason()}}));
}

}  // namespace
}  // namespace norvex
