/*
 * Pins how the courier turns a calendar authorization status, and where needed the answer to an
 * access request, into an exit status and JSON. Some tests call run_courier inside this process
 * with a StoreState built in memory, while others write a JSON store and start the courier as a
 * separate process. Denial counts as a normal result, with exit status 0 and the reason on
 * standard output; a failed or unanswered request exits with 3 and reports on standard error. One
 * test calls request_event_access directly, to control how long the store outlives the wait.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "agenda-courier/access.hpp"
#include "agenda-courier/courier.hpp"
#include "agenda-courier/courier_errors.hpp"
#include "courier_run.hpp"

// Under AddressSanitizer, frames that have returned stay poisoned, so an answer written into the waiter's
// stack after the time-out would be reported.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace norvex::agenda {
namespace {

using namespace std::chrono_literals;
using testing::error_json;
using testing::run_courier_process;

// The program name comes first because run_courier takes the whole argument vector; the tests that
// start a process pass only what follows it.
const std::vector<std::string> kSnapshotArgs{"agenda-courier", "--range-start-ms", "0", "--range-end-ms", "1"};

RunOutput run_in_process(StoreState state, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kAccessRequestTimeout) {
    // Captures state by reference, which holds because state is this function's own copy and lives
    // until run_courier returns.
    auto open = [&]() -> Result<std::unique_ptr<CalendarStore>> {
        return std::unique_ptr<CalendarStore>(std::make_unique<FileCalendarStore>(state, std::string()));
    };
    return run_courier(args, open, timeout);
}

// The message is spliced in unescaped, so it must hold no quotes or backslashes. Callers compare
// the whole string, which makes key order and the empty events array part of the expectation.
std::string snapshot_denial(std::string_view message) {
    return R"({"permissionState":"denied","errorMessage":")" + std::string(message) + R"(","events":[]})";
}

TEST(AgendaAccess, status_and_system_version_decide_access) {
    const std::string granted = R"({"permissionState":"granted","events":[]})";
    struct Case {
        int64_t status;
        uint32_t os;
        std::string out;
    };
    // The system version matters only for kWriteOnly here: 13 gives kWriteOnlyMessage, while 14
    // and 15 give the general refusal. Values outside the known statuses, 5 and -1, must be denied
    // with their own message and never treated as a grant.
    const std::vector<Case> cases = {
        {kRestricted, 14, snapshot_denial(kNotGrantedMessage)},  {kRestricted, 13, snapshot_denial(kNotGrantedMessage)},
        {kDenied, 14, snapshot_denial(kNotGrantedMessage)},      {kDenied, 13, snapshot_denial(kNotGrantedMessage)},
        {kFullAccess, 14, granted},                              {kFullAccess, 11, granted},
        {kWriteOnly, 14, snapshot_denial(kNotGrantedMessage)},   {kWriteOnly, 15, snapshot_denial(kNotGrantedMessage)},
        {kWriteOnly, 13, snapshot_denial(kWriteOnlyMessage)},    {5, 14, snapshot_denial(kUnknownStatusMessage)},
        {-1, 13, snapshot_denial(kUnknownStatusMessage)},
    };
    for (const Case& c : cases) {
        StoreState state;
        state.authorization_status = c.status;
        state.os_major_version = c.os;
        const RunOutput run = run_in_process(state, kSnapshotArgs);
        EXPECT_EQ(run.exit_status, 0) << c.status << " on " << c.os;
        EXPECT_EQ(run.standard_output, c.out) << c.status << " on " << c.os;
        EXPECT_EQ(run.standard_error, "");
    }
}

TEST(AgendaAccess, denial_of_a_change_has_no_event_and_no_deleted_id) {
    norvex::testing::ScratchDir dir;
    // Status 4 on version 13 leads to the same message as the kWriteOnly row for 13 above.
    const std::string store = testing::write_store(dir, R"({"authorizationStatus":4,"osMajorVersion":13})");
    for (const char* command : {"delete-event", "save-event"}) {
        // The payload file is not read before access is granted.
        const auto run = run_courier_process(dir, store, {"--command", command, "--payload-file", dir / "absent.json"});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, R"({"permissionState":"denied","errorMessage":")" + std::string(kWriteOnlyMessage) + R"("})");
        EXPECT_EQ(run.err, "");
    }
}

// Status 0 makes the courier ask for access, and the 20 ms delay forces it to wait for the answer.
// A refusal is still exit status 0; only an error moves the output to standard error.
TEST(AgendaAccess, the_answer_to_the_request_decides_the_run) {
    norvex::testing::ScratchDir dir;
    struct Case {
        std::string answer;
        int exit_status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"grant", 0, R"({"permissionState":"granted","events":[]})", ""},
        {"refuse", 0, snapshot_denial(kNotGrantedMessage), ""},
        {"error", 3, "", error_json(kAccessErrorDescription)},
    };
    for (const Case& c : cases) {
        const std::string store =
            testing::write_store(dir, R"({"authorizationStatus":0,"accessAnswerDelayMs":20,"accessAnswer":")" + c.answer + "\"}");
        const auto run = run_courier_process(dir, store, {"--range-start-ms", "0", "--range-end-ms", "1"});
        EXPECT_EQ(run.exit_status, c.exit_status) << c.answer;
        EXPECT_EQ(run.out, c.out) << c.answer;
        EXPECT_EQ(run.err, c.err) << c.answer;
    }
}

// No access_answer is set, so the wait can end only by time-out; 20 ms replaces the default limit
// to keep the test short.
TEST(AgendaAccess, an_unanswered_request_times_out) {
    StoreState state;
    state.authorization_status = kNotDetermined;
    const RunOutput run = run_in_process(state, kSnapshotArgs, 20ms);
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, error_json(errors::kPermissionRequestTimeout));
}

TEST(AgendaAccess, an_answer_after_the_time_out_writes_into_live_state) {
    StoreState state;
    state.authorization_status = kNotDetermined;
    state.access_answer = AccessAnswer{true, std::nullopt};
    // With a 5 ms time-out, the answer arrives about 95 ms after the waiter has given up.
    state.access_answer_delay_ms = 100;
    {
        // The inner block ends the store's life before state goes away, so the late answer is
        // delivered while the test is still running.
        FileCalendarStore store(state, std::string());
        auto outcome = request_event_access(store, true, 5ms);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), errors::kPermissionRequestTimeout);
        // The answer comes after request_event_access has returned; the store's destructor waits for it.
    }
}

TEST(AgendaAccess, an_error_wins_over_a_grant) {
    StoreState state;
    state.authorization_status = kNotDetermined;
    // Grant and error are both set, so a courier that looked at the grant first would exit with 0
    // and fail here. The non-ASCII text must also survive into the error JSON.
    state.access_answer = AccessAnswer{true, std::string("日历服务不可用")};
    const RunOutput run = run_in_process(state, kSnapshotArgs);
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.standard_error, error_json("日历服务不可用"));
}

}  // namespace
}  // namespace norvex::agenda
