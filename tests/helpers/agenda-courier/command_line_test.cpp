/*
 * Pins down how the courier reads its command line and what a run then writes. The first tests
 * call parse_arguments in process and look at the parsed command, range and payload path, or at
 * the error text. The later ones start the built program through run_courier_process, because the
 * exit status, the two output streams and the order of parsing and store opening show only there.
 * A failure is exit status 3 with an error object on stderr and nothing on stdout, while a denied
 * calendar still counts as a result.
 */
#include <gtest/gtest.h>

#include "agenda-courier/courier.hpp"
#include "agenda-courier/courier_errors.hpp"
#include "agenda-courier/access.hpp"
#include "courier_run.hpp"

namespace norvex::agenda {
namespace {

using testing::error_json;
using testing::run_courier_process;

// One command line with its expected outcome. The fields after error are compared only when error
// is empty, so a failing row can leave them out.
struct ArgumentCase {
    std::vector<std::string> args;  // after the program path
    std::string error;              // empty when the line parses
    HelperCommand command = HelperCommand::snapshot;
    std::optional<int64_t> start = std::nullopt;
    std::optional<int64_t> end = std::nullopt;
    std::optional<std::string> payload = std::nullopt;
};

// A plus sign is accepted, so "+10" is 10, and a range may be empty: 7 to 7 passes while 7 to 6
// fails. 9223372036854775808 is one past INT64_MAX and is refused instead of wrapping round. A
// trailing --command has no value, so the snapshot default stays.
TEST(AgendaCommandLine, parses_options_by_name_or_names_the_fault) {
    const std::string invalid_args(errors::kInvalidArguments);
    const std::string invalid_command(errors::kInvalidCommand);
    const std::string payload_required(errors::kPayloadFileRequired);
    const std::vector<ArgumentCase> cases = {
        {{}, invalid_args},
        {{"--range-start-ms", "5", "--range-end-ms", "9"}, "", HelperCommand::snapshot, 5, 9},
        {{"--range-start-ms", "+5", "--range-end-ms", "-0"}, invalid_args},
        {{"--range-start-ms", "-10", "--range-end-ms", "+10"}, "", HelperCommand::snapshot, -10, 10},
        {{"--range-start-ms", "7", "--range-end-ms", "7"}, "", HelperCommand::snapshot, 7, 7},
        {{"--range-start-ms", "7", "--range-end-ms", "6"}, invalid_args},
        {{"--range-start-ms", "1.5", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", " 1", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "1 ", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "-", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "+-1", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "1e3", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "-9223372036854775808", "--range-end-ms", "9223372036854775807"}, "",
         HelperCommand::snapshot, INT64_MIN, INT64_MAX},
        {{"--range-start-ms", "0", "--range-end-ms", "9223372036854775808"}, invalid_args},
        // A value is the next argument, even when it is another option.
        {{"--range-start-ms", "--range-end-ms", "9"}, invalid_args},
        {{"--range-start-ms", "1", "--range-end-ms"}, invalid_args},
        // The first occurrence wins.
        {{"--range-start-ms", "1", "--range-end-ms", "9", "--range-start-ms", "20"}, "", HelperCommand::snapshot, 1, 9},
        {{"--range-start-ms", "1", "--range-end-ms", "9", "--command"}, "", HelperCommand::snapshot, 1, 9},
        {{"--command", "Snapshot"}, invalid_command},
        {{"--command", ""}, invalid_command},
        {{"--command=snapshot", "--range-start-ms", "1", "--range-end-ms", "9"}, "", HelperCommand::snapshot, 1, 9},
        {{"--command", "save-event"}, payload_required},
        {{"--command", "save-event", "--payload-file", ""}, payload_required},
        {{"--command", "delete-event", "--payload-file"}, payload_required},
        // Range options are not read for the file commands.
        {{"--command", "save-event", "--range-start-ms", "x", "--payload-file", "p.json"}, "",
         HelperCommand::save_event, std::nullopt, std::nullopt, "p.json"},
        {{"--command", "delete-event", "--payload-file", "--command"}, "", HelperCommand::delete_event, std::nullopt,
         std::nullopt, "--command"},
    };
    for (const ArgumentCase& c : cases) {
        std::vector<std::string> args{"agenda-courier"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The leading :: is needed, because plain testing means norvex::agenda::testing here and
        // not the GoogleTest namespace.
        const std::string line = ::testing::PrintToString(c.args);
        auto parsed = parse_arguments(args);
        if (!c.error.empty()) {
            // ASSERT leaves the test at the first wrong outcome, so the error below is read only
            // from a failed result.
            ASSERT_FALSE(parsed.ok()) << line;
            EXPECT_EQ(parsed.error(), c.error) << line;
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.error();
        EXPECT_EQ(parsed->command, c.command) << line;
        // For the file commands both ends are expected as nullopt, which shows that the "x" given
        // for --range-start-ms was skipped and not parsed.
        EXPECT_EQ(parsed->range_start_ms, c.start) << line;
        EXPECT_EQ(parsed->range_end_ms, c.end) << line;
        EXPECT_EQ(parsed->payload_file, c.payload) << line;
    }
}

// The search begins at element 0, which is "--command" itself here. If that element were passed
// over, the command would stay at snapshot and the line would fail for want of a range.
TEST(AgendaCommandLine, the_program_path_is_searched_too) {
    auto parsed = parse_arguments(std::vector<std::string>{"--command", "delete-event", "--payload-file", "p.json"});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->command, HelperCommand::delete_event);
}

// Every line here is wrong and the store path is unusable too, so the error that comes out tells
// which of the two was looked at first.
TEST(AgendaCommandLine, argument_errors_end_the_run_before_the_store_opens) {
    norvex::testing::ScratchDir dir;
    // Opening this store would fail with its own error.
    const std::string store = dir / "missing.json";
    const std::vector<std::pair<std::vector<std::string>, std::string_view>> cases = {
        {{}, errors::kInvalidArguments},
        {{"--command", "sync"}, errors::kInvalidCommand},
        {{"--command", "save-event", "--payload-file", ""}, errors::kPayloadFileRequired},
    };
    for (const auto& [args, error] : cases) {
        const auto run = run_courier_process(dir, store, args);
        EXPECT_EQ(run.exit_status, 3) << error;
        EXPECT_EQ(run.out, "") << error;
        EXPECT_EQ(run.err, error_json(error));
    }
}

// An empty path makes the helper unset the store variable for the child process. The denial is an
// answer the host can show, so it goes to stdout with status 0.
TEST(AgendaCommandLine, without_a_store_a_snapshot_reports_the_denial) {
    norvex::testing::ScratchDir dir;
    const auto run = run_courier_process(dir, "", {"--range-start-ms", "0", "--range-end-ms", "1"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    // The whole text is compared, so the events key has to be present as an empty array even
    // though access was denied.
    EXPECT_EQ(run.out, R"({"permissionState":"denied","errorMessage":")" + std::string(kNotGrantedMessage) +
                           R"(","events":[]})");
}

// Unlike the unset variable above, a store that is named but cannot be opened fails the run.
TEST(AgendaCommandLine, an_unreadable_store_is_an_error_object) {
    norvex::testing::ScratchDir dir;
    const auto run = run_courier_process(dir, dir / "missing.json", {"--range-start-ms", "0", "--range-end-ms", "1"});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.out, "");
    // Only the start is compared, since the text after the colon gives the cause and this test
    // leaves its wording open.
    EXPECT_TRUE(run.err.starts_with(R"({"permissionState":"unknown","errorMessage":"打开 JSON 文件失败: )")) << run.err;
}

}  // namespace
}  // namespace norvex::agenda
