/*
 * Checks a console search from the request it sends to the text it prints, without a real daemon
 * or a real volume in most cases. A scripted daemon hands back fixed reply lines and keeps the
 * requests it got, a recording console keeps both output streams, and a fake scanner stands in for
 * the direct walk when nobody listens on the test's own pipe name. Results go to the output
 * stream, while the summary, notices and errors go to the error stream. The JSON document and the
 * digit grouping are also tested directly, without a search.
 */
#include "quelmar-search/console_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "program_support.hpp"
#include "support/output_pattern.hpp"

namespace norvex::quelmar {
namespace {

using testing::FakeScanner;
using testing::OwnPipeName;
using testing::RecordingConsole;
using testing::ScriptedDaemon;
using norvex::testing::matches_output;

// Compared as a whole, so member order, indentation and the final line feed all count. The raw
// string keeps the doubled backslashes as JSON escapes: "C:\\a.txt" here stands for the path
// C:\a.txt.
constexpr const char* kTwoResultsDocument = R"({
  "elapsed_ms": 1.5,
  "results": [
    "C:\\a.txt",
    "C:\\dir\\b c.txt"
  ],
  "root": "C:\\",
  "shown": 2,
  "source": "daemon",
  "term": "foo",
  "total_found": 2
}
)";

// A daemon's error line and a connection closed without a line both still end with status 0 and a
// total of 0. In "total above shown" one path is printed while the summary says 120, because the
// total comes from the DONE line and not from counting results. The term goes into the request
// unchanged, so " a  b " keeps its outer and its double blanks.
TEST(ConsoleSearch, writes_what_the_daemon_answered) {
    const struct {
        const char* name;
        std::string term;
        uint64_t max;
        bool json;
        std::string reply;
        std::string request;
        std::string out;
        std::string err;
    } cases[] = {
        {"two results", "foo", 50, false, "RESULT C:\\a.txt\nRESULT C:\\dir\\b c.txt\nDONE 2 1.5\n", "SEARCH C 50 foo\n",
         "C:\\a.txt\nC:\\dir\\b c.txt\n", "找到 2 个结果，耗时 1.50 ms  [daemon]\n"},
        {"two results as json", "foo", 50, true, "RESULT C:\\a.txt\nRESULT C:\\dir\\b c.txt\nDONE 2 1.5\n",
         "SEARCH C 50 foo\n", kTwoResultsDocument, ""},
        {"total above shown", "x", 1, false, "RESULT C:\\x\nDONE 120 3\n", "SEARCH C 1 x\n", "C:\\x\n",
         "找到 120 个结果，耗时 3.00 ms  [daemon]\n"},
        {"only an error line", "x", 50, false, "ERR 索引未就绪\n", "SEARCH C 50 x\n", "",
         "daemon 错误: 索引未就绪\n找到 0 个结果，耗时 0.00 ms  [daemon]\n"},
        {"closed without a line", "x", 50, true, "", "SEARCH C 50 x\n",
         "{\n  \"elapsed_ms\": 0.0,\n  \"results\": [],\n  \"root\": \"C:\\\\\",\n  \"shown\": 0,\n  \"source\": \"daemon\",\n"
         "  \"term\": \"x\",\n  \"total_found\": 0\n}\n",
         ""},
        {"term with blanks", " a  b ", 7, false, "DONE 0 0.25\n", "SEARCH C 7  a  b \n", "",
         "找到 0 个结果，耗时 0.25 ms  [daemon]\n"},
    };
    for (const auto& c : cases) {
        ScriptedDaemon daemon(c.reply);
        RecordingConsole console;
        EXPECT_EQ(console_search(c.term, 'C', c.max, c.json, console, FakeScanner{}), 0) << c.name;
        // A vector of one element also proves that the search asked once and sent no status
        // request beforehand.
        EXPECT_EQ(daemon.requests(), std::vector<std::string>{c.request}) << c.name;
        EXPECT_EQ(console.out(), c.out) << c.name;
        EXPECT_EQ(console.err(), c.err) << c.name;
    }
}

// Cuts the first value out of a document, which works because elapsed_ms is its first member: the
// text between the first ": " and the next comma with a line feed. For 1.5 the document starts
// with "elapsed_ms": 1.5 and the result is "1.5".
std::string elapsed_member(double elapsed_ms) {
    const std::string document = search_document("t", 'C', "daemon", {}, 0, elapsed_ms);
    const size_t start = document.find(": ") + 2;
    return document.substr(start, document.find(",\n") - start);
}

// 0.125 is exact in binary and becomes 12.5 when multiplied by 100, a true tie; it goes to 13 and
// is written as 0.13, and its negative goes to -0.13. A whole number keeps one decimal, as in
// 12.0.
TEST(ConsoleSearch, document_rounds_elapsed_half_away_from_zero_and_writes_null_when_not_finite) {
    const struct {
        double elapsed_ms;
        const char* written;
    } cases[] = {
        {1.5, "1.5"},
        {0.125, "0.13"},
        {-0.125, "-0.13"},
        {12.0, "12.0"},
        {1234.5678, "1234.57"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {1.7e308, "null"},  // finite, but not once multiplied by 100
    };
    for (const auto& c : cases) EXPECT_EQ(elapsed_member(c.elapsed_ms), c.written) << c.elapsed_ms;
}

// Each broken byte becomes U+FFFD, the bytes EF BF BD, in paths, term and drive letter alike, so
// the document stays valid UTF-8. Valid text beyond ASCII passes unescaped, while quotes,
// backslashes and the control byte 01 get JSON escapes.
TEST(ConsoleSearch, document_replaces_bytes_that_are_not_utf8) {
    const std::vector<std::string> paths = {"C:\\caf\xe9.txt", "C:\\日本\\\"q\"\x01"};
    const std::string document = search_document("\xff" "x", '\xfe', "direct", paths, 2, 1.0);
    EXPECT_NE(document.find("\"C:\\\\caf\xEF\xBF\xBD.txt\""), std::string::npos) << document;
    EXPECT_NE(document.find("\"C:\\\\日本\\\\\\\"q\\\"\\u0001\""), std::string::npos) << document;
    EXPECT_NE(document.find("\"term\": \"\xEF\xBF\xBDx\""), std::string::npos) << document;
    EXPECT_NE(document.find("\"root\": \"\xEF\xBF\xBD:\\\\\""), std::string::npos) << document;
}

// 999 and 1000 lie on either side of the first comma, and 100000 shows that a full leading group
// gets no comma in front.
TEST(ConsoleSearch, format_count_groups_digits_by_three) {
    const struct {
        uint64_t count;
        const char* text;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"},
                 {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) EXPECT_EQ(format_count(c.count), c.text);
}

// Record 5 is its own parent and so the root. Users (10) hangs below it and both files below
// Users, which gives paths such as e:\Users\report.pdf.
std::shared_ptr<MftDatabase> reports_volume() {
    return norvex::testing::make_db({{5, 5, ".", true},
                                     {10, 5, "Users", true},
                                     {12, 10, "report.pdf", false},
                                     {13, 10, "report-final.pdf", false}},
                                    '\\');
}

// The drive letter is echoed in the case it was given, 'e' in the first search and 'E' in the
// second. With a limit of 1 the summary still counts both matches and adds how many are shown.
// JSON output leaves the error stream empty, so the notice about the missing daemon appears in
// plain mode alone.
TEST(ConsoleSearch, without_a_daemon_searches_the_scanned_volume) {
    OwnPipeName nobody_listens;
    FakeScanner scanner{reports_volume()};
    RecordingConsole text;
    EXPECT_EQ(console_search("report", 'e', 1, false, text, scanner), 0);
    EXPECT_EQ(text.out(), "e:\\Users\\report.pdf\n");
    EXPECT_TRUE(matches_output(text.err(), "daemon 未运行，正在直接枚举 e:\\ ...\n找到 2 个结果（显示 1），耗时 *.## ms  [直接]\n"))
        << text.err();
    EXPECT_EQ(*scanner.drives, std::vector<char>{'e'});

    RecordingConsole json;
    EXPECT_EQ(console_search("report", 'E', 5, true, json, scanner), 0);
    EXPECT_EQ(json.err(), "");
    EXPECT_TRUE(matches_output(json.out(),
                               "{\n  \"elapsed_ms\": *.*,\n  \"results\": [\n    \"E:\\\\Users\\\\report.pdf\",\n"
                               "    \"E:\\\\Users\\\\report-final.pdf\"\n  ],\n  \"root\": \"E:\\\\\",\n  \"shown\": 2,\n"
                               "  \"source\": \"direct\",\n  \"term\": \"report\",\n  \"total_found\": 2\n}\n"))
        << json.out();
}

// The paths only: what a terminal shows of the rest is the program's own text.
TEST(ConsoleSearch, on_a_terminal_paths_show_their_control_characters_in_plain_output_only) {
    // An escape sequence that sets a terminal title, ended by the bell byte, then C2 9B, the UTF-8
    // form of the control character U+009B. The literal is split before "2J" because the hex
    // escape would otherwise take in the digit 2.
    const std::string hostile = "bad\x1b]0;t\x07\xC2\x9B" "2J";
    {
        ScriptedDaemon daemon("RESULT C:\\" + hostile + "\nDONE 1 0.5\n");
        RecordingConsole console;
        console.terminal = true;
        EXPECT_EQ(console_search("bad", 'C', 50, false, console, FakeScanner{}), 0);
        EXPECT_EQ(console.out(), "C:\\bad\\x1b]0;t\\x07\\u009b2J\n");
    }
    {
        ScriptedDaemon daemon("RESULT C:\\" + hostile + "\nDONE 1 0.5\n");
        RecordingConsole console;
        console.terminal = true;
        EXPECT_EQ(console_search("bad", 'C', 50, true, console, FakeScanner{}), 0);
        EXPECT_NE(console.out().find("\"C:\\\\bad\\u001b]0;t\\u0007\xC2\x9B" "2J\""), std::string::npos) << console.out();
    }
    // The scripted daemons ended with their blocks, so this search takes the direct path, which
    // has to escape names in the same way.
    OwnPipeName nobody_listens;
    FakeScanner scanner{norvex::testing::make_db({{5, 5, ".", true}, {10, 5, hostile, false}}, '\\')};
    RecordingConsole direct;
    direct.terminal = true;
    EXPECT_EQ(console_search("bad", 'C', 50, false, direct, scanner), 0);
    EXPECT_EQ(direct.out(), "C:\\bad\\x1b]0;t\\x07\\u009b2J\n");
}

// The first search uses the system's own volume scan, the second a scanner that reports a fixed
// error. JSON mode drops the notice but still writes the error to the error stream, and the output
// stream stays empty rather than holding half a document.
TEST(ConsoleSearch, without_a_daemon_a_failed_scan_ends_with_status_1) {
    OwnPipeName nobody_listens;
    RecordingConsole text;
    EXPECT_EQ(console_search("x", 'C', 50, false, text, system_backends().scan_volume), 1);
    EXPECT_EQ(text.out(), "");
    EXPECT_TRUE(text.err().starts_with("daemon 未运行，正在直接枚举 C:\\ ...\n错误: ")) << text.err();

    RecordingConsole json;
    EXPECT_EQ(console_search("x", 'C', 50, true, json, FakeScanner{nullptr, "no such volume"}), 1);
    EXPECT_EQ(json.out(), "");
    EXPECT_EQ(json.err(), "错误: no such volume\n");
}

}  // namespace
}  // namespace norvex::quelmar
