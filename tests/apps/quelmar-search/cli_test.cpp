/*
 * Checks the command-line parser by feeding it argument lists and comparing the outcome, which is
 * either a filled Cli or a ParseExit with a status and the text for each output stream. Three
 * tests cover accepted input, usage errors, and the help and version requests. Accepted cases
 * compare the whole Cli, so a field set by mistake fails as surely as a missing one.
 */
#include "quelmar-search/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex::quelmar {
namespace {

using Args = std::vector<std::string>;

// Puts a full program path in front, as a real argument list has; the usage text is expected to
// show only its last component.
std::variant<Cli, ParseExit> parse(Args args) {
    args.insert(args.begin(), "/opt/tools/quelmar-search.exe");
    return parse_command_line(args);
}

Cli with(std::optional<Commands> command, std::optional<std::string> term = std::nullopt) {
    Cli cli;
    cli.command = command;
    cli.term = std::move(term);
    return cli;
}

TEST(CommandLine, parses_arguments_into_one_action_and_its_fields) {
    auto search = [](std::string term) { return with(std::nullopt, std::move(term)); };
    Cli daemon_on_d = with(Daemon{});
    daemon_on_d.root = "D:\\";
    Cli scan_e = with(Scan{});
    scan_e.drive = 'E';
    Cli json_status = with(Status{});
    json_status.json = true;
    Cli no_limit = search("foo");
    // Zero is stored as an explicit value, distinct from a max that was never given.
    no_limit.max = 0;
    Cli everything = search("a b");
    // The letter is expected just as typed, without folding to upper case.
    everything.drive = 'd';
    everything.max = UINT64_MAX;
    everything.json = true;
    everything.root = "/Users";
    // Position matters in these cases: "status" after "foo" is still the action, but after "--" it
    // becomes the search term. The root option is accepted on either side of "daemon", and "bench"
    // without a timeout gets 60.
    const struct {
        Args args;
        Cli expected;
    } cases[] = {
        {{}, Cli{}},
        {{"status"}, with(Status{})},
        {{"foo", "status"}, with(Status{}, "foo")},
        {{"daemon", "-r", "D:\\"}, daemon_on_d},
        {{"-r", "D:\\", "daemon"}, daemon_on_d},
        {{"scan", "-d", "E"}, scan_e},
        {{"--json", "status"}, json_status},
        {{"-n", "0", "foo"}, no_limit},
        {{"bench", "--timeout", "5"}, with(Bench{5})},
        {{"bench"}, with(Bench{60})},
        {{"stop"}, with(Stop{})},
        {{"refresh"}, with(Refresh{})},
        {{"--", "status"}, search("status")},
        {{"-d", "d", "--max", "18446744073709551615", "--json", "-r", "/Users", "a b"}, everything},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        // The error text is fetched only when the assertion fails, that is, when the variant does
        // hold a ParseExit.
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << ::testing::PrintToString(c.args) << std::get<ParseExit>(parsed).err;
        EXPECT_EQ(std::get<Cli>(parsed), c.expected) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, usage_errors_end_with_status_2_and_the_usage_line_on_standard_error) {
    // Several cases are near misses of accepted ones: "--json" must come before "status",
    // "--timeout" must come after "bench", and 18446744073709551616 is one more than the largest
    // 64-bit value. Numbers take digits alone, so a sign, a leading space or a hex prefix is
    // refused.
    const Args cases[] = {
        {"status", "--json"},
        {"status", "stop"},  // one action per run
        {"-d", "CD", "foo"},
        {"-d", "", "foo"},
        {"-d", "65", "foo"},  // a number, never the character it codes
        {"-n", "x", "foo"},
        {"-n", "-1", "foo"},
        {"-n", "0x10", "foo"},
        {"-n", " 5", "foo"},
        {"-n", "18446744073709551616", "foo"},
        {"--timeout", "5", "bench"},
        {"bench", "--timeout", "+5"},
        {"-d"},
        {"--frobnicate"},
        {"foo", "bar"},
    };
    for (const Args& args : cases) {
        auto parsed = parse(args);
        // Stops the test on a wrong alternative, since the std::get below would throw.
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << ::testing::PrintToString(args);
        const ParseExit& exit = std::get<ParseExit>(parsed);
        EXPECT_EQ(exit.status, 2) << ::testing::PrintToString(args);
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find("Usage: quelmar-search.exe"), std::string::npos) << exit.err;
    }
}

TEST(CommandLine, help_and_version_go_to_standard_output_with_status_0) {
    const std::string help = help_text("quelmar-search.exe");
    for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"help"}}) {
        // Comparing the whole ParseExit also requires the error text to be empty.
        EXPECT_EQ(parse(args), (std::variant<Cli, ParseExit>(ParseExit{0, help, {}}))) << args[0];
    }
    for (const Args& args : {Args{"-V"}, Args{"--version"}}) {
        // The version line carries a fixed name without ".exe", unlike the usage line, which
        // follows the program path.
        EXPECT_EQ(parse(args), (std::variant<Cli, ParseExit>(ParseExit{0, "quelmar-search 0.8.4\n", {}})));
    }
    EXPECT_TRUE(help.starts_with("高速文件搜索工具（Windows MFT / macOS 文件系统遍历）\nUsage: quelmar-search.exe "));
    // Each entry is only searched for as a substring, so the layout and order of the help text may
    // change freely.
    for (const char* entry : {"daemon", "stop", "status", "refresh", "scan", "bench", "help", "TERM", "-d,--drive DRIVE",
                              "-r,--root ROOT", "-n,--max MAX", "--json", "-V,--version"}) {
        EXPECT_NE(help.find(entry), std::string::npos) << entry;
    }
}

}  // namespace
}  // namespace norvex::quelmar
