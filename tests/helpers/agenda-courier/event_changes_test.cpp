/*
 * Checks how save and delete requests change a calendar store, from the small parsers up to whole
 * runs of the program. Recurrence rules, title ranks and sort keys are tested by direct calls, and
 * the choice of calendar over stores built in memory. Saving and deleting mostly go through a
 * child process: a request is written to a payload file, the courier runs on a store file, and the
 * test reads that file back. The write failure test stays in process, because its fault hook has
 * to act on the code that saves.
 */
#include <gtest/gtest.h>

#include "agenda-courier/courier_errors.hpp"
#include "courier_run.hpp"
#include "agenda-courier/event_changes.hpp"
#include "sys/fault.hpp"

namespace norvex::agenda {
namespace {

using testing::error_json;
using testing::read_store;
using testing::run_courier_process;

// ---- recurrence rules ----

struct RuleCase {
    // Text handed to the parser. The fields from frequency on describe the expected rule and are
    // compared only when error is empty, with defaults that stand for a plain daily rule.
    std::string text;
    std::string error;  // empty when the rule parses
    int64_t frequency = kDaily;
    int64_t interval = 1;
    std::vector<int64_t> days_of_week = {};
    std::vector<int64_t> days_of_month = {};
    std::optional<RecurrenceEnd> end = std::nullopt;
};

// Keys and values are read without regard to case, and blanks are trimmed round the whole text but
// not round a single key or value, so "DAILY " is no known frequency. A repeated FREQ takes the
// last value. A bad INTERVAL falls back to 1, and bad list entries are dropped without failing the
// rule. A positive COUNT beats UNTIL: COUNT=5 gives an end after 5 occurrences and no date,
// whereas COUNT=0 lets the date through.
TEST(AgendaRecurrence, reads_the_rrule_subset) {
    const std::string freq_required(errors::kRRuleFreqRequired);
    const std::string not_supported(errors::kRRuleFrequencyNotSupported);
    // Seconds since 1970 for 2025-01-01 at midnight UTC. The row with until=20250101t000001z
    // expects one second more.
    constexpr double kNewYear2025 = 1735689600.0;
    const std::vector<RuleCase> cases = {
        {"freq=weekly;byday=mo,we", "", kWeekly, 1, {2, 4}},
        {"  FREQ=MONTHLY;;BYDAY=SU,,SA,XX  ", "", kMonthly, 1, {1, 7}},
        {"FREQ=WEEKLY; BYDAY=MO", "", kWeekly},  // the key " BYDAY" is unknown
        {"FREQ=DAILY ;COUNT=3", not_supported},
        {"INTERVAL=2", freq_required},
        {"", freq_required},
        {"FREQ=HOURLY", not_supported},
        {"FREQ==DAILY", not_supported},  // the value is "=DAILY"
        {"=FREQ=DAILY", "", kDaily},     // leading '=' pieces are dropped
        {"FREQ=;FREQ", freq_required},
        {"FREQ=DAILY;FREQ=YEARLY", "", kYearly},
        {"FREQ=DAILY;INTERVAL=0", "", kDaily, 1},
        {"FREQ=DAILY;INTERVAL=abc", "", kDaily, 1},
        {"FREQ=DAILY;INTERVAL=-4", "", kDaily, 1},
        {"FREQ=DAILY;INTERVAL=+3", "", kDaily, 3},
        {"FREQ=MONTHLY;BYDAY=1MO", "", kMonthly},
        {"FREQ=MONTHLY;BYMONTHDAY=1,x,-1,+2,", "", kMonthly, 1, {}, {1, -1, 2}},
        {"FREQ=MONTHLY;BYMONTH=2;BYSETPOS=-1;BYWEEKNO=3;BYYEARDAY=4", "", kMonthly},
        {"FREQ=DAILY;COUNT=5;UNTIL=20250101", "", kDaily, 1, {}, {}, RecurrenceEnd{5, std::nullopt}},
        {"FREQ=DAILY;COUNT=0;UNTIL=20250101", "", kDaily, 1, {}, {}, RecurrenceEnd{0, kNewYear2025}},
        {"FREQ=DAILY;until=20250101t000001z", "", kDaily, 1, {}, {}, RecurrenceEnd{0, kNewYear2025 + 1}},
        {"FREQ=DAILY;COUNT=x;UNTIL=2025-01-01", "", kDaily},
    };
    for (const RuleCase& c : cases) {
        auto rule = parse_recurrence_rule(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(rule.ok()) << c.text;
            EXPECT_EQ(rule.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(rule.ok()) << c.text << ": " << rule.error();
        EXPECT_EQ(rule->frequency, c.frequency) << c.text;
        EXPECT_EQ(rule->interval, c.interval) << c.text;
        // Only the day numbers are collected, so they compare directly with the table, where
        // Sunday is 1 and Saturday 7: "mo,we" becomes 2 and 4.
        std::vector<int64_t> days;
        for (const DayOfWeek& day : rule->days_of_week) {
            // No parsed day may carry a week number. An entry such as 1MO is left out altogether
            // and is not read as a plain Monday.
            EXPECT_EQ(day.week_number, 0);
            days.push_back(day.day);
        }
        EXPECT_EQ(days, c.days_of_week) << c.text;
        EXPECT_EQ(rule->days_of_month, c.days_of_month) << c.text;
        // BYMONTH, BYSETPOS, BYWEEKNO and BYYEARDAY are tolerated in the text but leave no trace
        // in the rule, so these lists stay empty for every row.
        EXPECT_TRUE(rule->months_of_year.empty() && rule->weeks_of_year.empty() && rule->days_of_year.empty() &&
                    rule->set_positions.empty());
        // This has to be an ASSERT, because the block below dereferences rule->end whenever the
        // row expects an end.
        ASSERT_EQ(rule->end.has_value(), c.end.has_value()) << c.text;
        if (c.end) {
            EXPECT_EQ(rule->end->occurrence_count, c.end->occurrence_count) << c.text;
            EXPECT_EQ(rule->end->end_date, c.end->end_date) << c.text;
        }
    }
}

// The accepted forms are eight digits, meaning midnight UTC, and date plus time with a closing Z.
// Impossible dates give nullopt instead of rolling over: 20240229 exists in a leap year, 20250229
// does not, and hour 24 is refused. "2025O131" has a letter O where a digit belongs.
TEST(AgendaRecurrence, reads_until_in_both_forms_and_nothing_else) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"20250131T155959Z", 1738339199.0}, {"20250101", 1735689600.0}, {"20240229", 1709164800.0},
        {"20250229", std::nullopt},         {"20251301", std::nullopt}, {"20250131T245959Z", std::nullopt},
        {"20250131T155959", std::nullopt},  {"2025013", std::nullopt},  {"2025O131", std::nullopt},
        {"", std::nullopt},
    };
    // Exact comparison of doubles works here, since whole seconds of this size are represented
    // exactly.
    for (const auto& [text, date] : cases) EXPECT_EQ(parse_rrule_until(text), date) << text;
}

// ---- calendar choice ----

Calendar calendar(std::string id, std::string title, std::optional<CalendarSource> source, bool writable = true) {
    return Calendar{std::move(id), std::move(title), 0, std::move(source), writable};
}

// Builds the store straight from a StoreState, so the choice tests need neither a file nor a child
// process.
FileCalendarStore store_with(std::vector<Calendar> calendars, std::optional<std::string> default_id) {
    StoreState state;
    state.authorization_status = kFullAccess;
    state.calendars = std::move(calendars);
    state.default_calendar_id = std::move(default_id);
    return FileCalendarStore(std::move(state), std::string());
}

// A lower rank is preferred. The title is trimmed and stripped of case and accents, then compared
// as a whole: "Cälendar" ranks 0, but "My Calendar" and "Homework" only contain a known name and
// get 2 like any other title.
TEST(AgendaCalendarChoice, ranks_titles_by_whole_folded_name) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"Calendar", 0}, {" CALENDAR\n", 0}, {"日历", 0},   {"Cälendar", 0}, {"Home", 1},  {"personal", 1},
        {"个人", 1},     {"家庭", 1},        {"My Calendar", 2}, {"Homework", 2}, {"", 2},
    };
    for (const auto& [title, rank] : cases) EXPECT_EQ(preferred_calendar_title_rank(title), rank) << title;
}

// The key is compared as text, so its parts run from the most to the least important. The first is
// 00 for iCloud, 01 for another default calendar, 02 for other calendars, 03 for an Exchange
// default and 04 for the rest of Exchange. Then come 00 for the default or 01, the title rank, the
// folded source and title, and the id with its case kept. For "Home" in iCloud, not the default,
// that gives 00|01|01|icloud|home|id1.
TEST(AgendaCalendarChoice, sort_key_puts_icloud_first_and_exchange_last) {
    struct Case {
        CalendarCandidate candidate;
        std::string key;
    };
    const std::vector<Case> cases = {
        {{"id1", "Home", " iCloud ", "calDAV", true, false}, "00|01|01|icloud|home|id1"},
        {{"id2", "Work", std::nullopt, "mobileMe", true, true}, "00|00|02||work|id2"},
        {{"id3", "Calendar", "On My Mac", "local", true, true}, "01|00|00|on my mac|calendar|id3"},
        {{"id4", "Calendar", "On My Mac", "local", true, false}, "02|01|00|on my mac|calendar|id4"},
        {{"id5", "Kalender", "Exchange Büro", "exchange", true, true}, "03|00|02|exchange buro|kalender|id5"},
        {{"ID6", "Team", "Corp", "exchange", true, false}, "04|01|02|corp|team|ID6"},
    };
    for (const Case& c : cases) EXPECT_EQ(calendar_selection_sort_key(c.candidate), c.key);
}

// Read-only calendars drop out before any ranking, so even a default calendar is passed over when
// it cannot be written. Among the writable ones the smallest sort key wins: an Exchange default
// starts with 03 and loses to a plain local calendar with 02.
TEST(AgendaCalendarChoice, chooses_the_best_writable_calendar) {
    const CalendarSource icloud{"iCloud", kCalDav};
    const CalendarSource local{"On My Mac", kLocal};
    const CalendarSource exchange{"Exchange", kExchange};
    struct Case {
        std::string name;
        std::vector<Calendar> calendars;
        std::optional<std::string> default_id;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"read-only default loses to a writable iCloud calendar",
         {calendar("d", "Calendar", local, false), calendar("home", "Home", icloud), calendar("cal", "Calendar", local)},
         "d",
         "home"},
        {"the default wins among non-iCloud calendars",
         {calendar("a", "Calendar", local), calendar("b", "Work", local)},
         "b",
         "b"},
        {"an Exchange default comes after other calendars",
         {calendar("x", "Calendar", exchange), calendar("b", "Work", local)},
         "x",
         "b"},
        {"equal keys keep the earlier calendar",
         {calendar("same", "Work", local), calendar("same", "Work", local, true)},
         std::nullopt,
         "same"},
        {"nothing writable", {calendar("a", "Calendar", icloud, false)}, std::nullopt, std::nullopt},
        {"no calendars at all", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        FileCalendarStore store = store_with(c.calendars, c.default_id);
        const std::optional<Calendar> chosen = choose_writable_calendar(store);
        // The choice is reduced to its id, so that no calendar at all compares equal to an
        // expected nullopt.
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(AgendaCalendarChoice, keys_compare_in_composed_form) {
    // "é" written decomposed in one id and composed in the other: composed, the ids are equal and the
    // earlier calendar stays chosen; compared as raw bytes the decomposed one ("e" + U+0301) would sort first.
    FileCalendarStore store = store_with(
        {calendar("caf\xC3\xA9", "Work", std::nullopt), calendar("cafe\xCC\x81", "Work", std::nullopt)}, std::nullopt);
    const std::optional<Calendar> chosen = choose_writable_calendar(store);
    ASSERT_TRUE(chosen.has_value());
    // Composing serves the comparison only, and the id handed back still has the bytes it was
    // given.
    EXPECT_EQ(chosen->id, "caf\xC3\xA9");
}

// ---- saving and deleting ----

constexpr std::string_view kStore = R"({"authorizationStatus":3,"defaultCalendarId":"work",
  "calendars":[{"id":"work","title":"Work","source":{"title":"iCloud","type":2}},
               {"id":"holidays","title":"Holidays","type":3,"allowsContentModifications":false}],
  "events":[{"id":"e1","externalId":"s1","calendarId":"work","title":"Standup","start":1000,"end":2000,
             "timeZone":"Asia/Shanghai","notes":"old notes","location":"old place",
             "alarms":[{"relativeOffset":-600}],"recurrenceRules":[{"frequency":0}]},
            {"id":"e2","externalId":"s1","calendarId":"work","title":"Standup","start":87400,"end":88400,
             "recurrenceRules":[{"frequency":0}]},
            {"id":"e0","externalId":"s1","calendarId":"work","title":"Standup","start":-85400,"end":-84400,
             "recurrenceRules":[{"frequency":0}]},
            {"id":"h1","calendarId":"holidays","title":"New Year","start":0,"end":86400,"allDay":true}]})";

// A store file of its own for one test, with helpers that send requests to the program. In the
// store, e0, e1 and e2 are daily occurrences of the series s1, 86400 seconds apart, and h1 lies in
// a calendar that cannot be modified.
struct Fixture {
    // The directory has to be declared before store, because members are initialised in this order
    // and store is written into it.
    norvex::testing::ScratchDir dir;
    std::string store = testing::write_store(dir, std::string(kStore));

    // The payload file has a fixed name and is overwritten by each call, which works because a run
    // has ended by the time its exit status is returned.
    testing::CourierRun save(const std::string& request) {
        return run_courier_process(dir, store, {"--command", "save-event", "--payload-file", dir.write("save.json", request)});
    }
    testing::CourierRun remove(const std::string& request) {
        return run_courier_process(dir, store, {"--command", "delete-event", "--payload-file", dir.write("delete.json", request)});
    }

    // Each request fails with its error object and the store file stays as it was.
    template <class Run>
    void expect_refused(Run run_request, const std::vector<std::pair<std::string, std::string_view>>& cases) {
        // Taken once for all the cases. The comparison after the loop therefore proves that none
        // of them changed the file, but does not tell which one did.
        const std::string before = *sys::read_file(store);
        for (const auto& [request, error] : cases) {
            const auto run = run_request(request);
            EXPECT_EQ(run.exit_status, 3) << request;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, error_json(error)) << request;
        }
        EXPECT_EQ(*sys::read_file(store), before);
    }
};

// Rows carry several faults at once, and the error shows which check comes first: the event is
// looked up, then its calendar must be writable, then the title must not be blank, then the end
// must not precede the start, and the recurrence rule is parsed last. The two rule rows use 1 for
// both start and end, so an event without length passes the time check.
TEST(AgendaSave, refuses_in_the_order_of_its_checks_and_changes_nothing) {
    Fixture f;
    f.expect_refused([&](const std::string& r) { return f.save(r); }, {
        {R"({"eventId":" nope ","title":"","isAllDay":false,"startAt":2,"endAt":1,"alarms":[]})", errors::kEventNotFound},
        {R"({"eventId":"h1","title":"","isAllDay":false,"startAt":2,"endAt":1,"alarms":[]})", errors::kEventReadonly},
        {R"({"eventId":"e1","title":" \n","isAllDay":false,"startAt":2,"endAt":1,"alarms":[]})", errors::kTitleRequired},
        {R"({"title":"\u3000","isAllDay":false,"startAt":2,"endAt":1,"alarms":[]})", errors::kTitleRequired},
        {R"({"title":"t","isAllDay":false,"startAt":2,"endAt":1,"recurrenceRule":"X","alarms":[]})", errors::kEndAtInvalid},
        {R"({"title":"t","isAllDay":false,"startAt":1,"endAt":1,"recurrenceRule":"COUNT=2","alarms":[]})",
         errors::kRRuleFreqRequired},
        {R"({"title":"t","isAllDay":false,"startAt":1,"endAt":1,"recurrenceRule":"FREQ=SECONDLY","alarms":[]})",
         errors::kRRuleFrequencyNotSupported},
    });
}

// A blank eventId means a new event, which needs a calendar to go into. The title is empty as
// well, so the calendar error proves that the choice is made first.
TEST(AgendaSave, a_new_event_without_a_writable_calendar_fails_before_its_title_is_checked) {
    norvex::testing::ScratchDir dir;
    const std::string store = testing::write_store(
        dir, R"({"authorizationStatus":3,"calendars":[{"id":"r","title":"R","allowsContentModifications":false}]})");
    const auto run = run_courier_process(
        dir, store,
        {"--command", "save-event", "--payload-file",
         dir.write("save.json", R"({"eventId":"  ","title":"","isAllDay":false,"startAt":0,"endAt":0,"alarms":[]})")});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.err, error_json(errors::kWritableCalendarNotFound));
}

// Follows one request through trimming, unit conversion, storage and the reply. Times arrive in
// milliseconds and are stored in seconds. The entry 2tu is dropped from the rule, which comes back
// in upper case with MO alone.
TEST(AgendaSave, creates_a_new_event_in_the_chosen_calendar) {
    Fixture f;
    const auto run = f.save(
        R"({"eventId":"   ","title":"  Lunch  ","notes":"  ","isAllDay":false,"startAt":1700000000000,"endAt":1700003600000,)"
        R"("timezone":" Europe/Paris ","recurrenceRule":" freq=weekly;byday=mo,2tu;until=20250131T155959Z ",)"
        R"("alarms":[{"triggerMinutesBefore":15},{"triggerMinutesBefore":-5,"absoluteTriggerAt":1699999000000},{}]})");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const StoreState state = read_store(f.store);
    ASSERT_EQ(state.events.size(), 5u);
    // The new event is appended after the four that were there.
    const Event& saved = state.events.back();
    EXPECT_EQ(saved.calendar.id, "work");
    EXPECT_EQ(saved.title, "Lunch");
    // Blank notes are stored as an empty text, whereas the location, which the request leaves out,
    // stays absent.
    EXPECT_EQ(saved.notes, "");
    EXPECT_EQ(saved.location, std::nullopt);
    EXPECT_EQ(saved.time_zone, "Europe/Paris");
    // Three alarms were sent, but the empty object has neither a lead time nor a date and yields
    // no alarm.
    ASSERT_EQ(saved.alarms.size(), 2u);
    // 15 minutes before the start become -15 * 60 = -900 seconds relative to it.
    EXPECT_EQ(saved.alarms[0].relative_offset, -900.0);
    // The absolute time wins over the -5 minutes sent with it, and the reply then reports
    // triggerMinutesBefore as 0.
    EXPECT_EQ(saved.alarms[1].absolute_date, 1699999000.0);
    ASSERT_EQ(saved.recurrence_rules.size(), 1u);
    // The id is made during the save, so the expected text takes it from the stored event. A new
    // event has no series of its own yet, and seriesId repeats the id.
    EXPECT_EQ(run.out, R"({"permissionState":"granted","event":{"id":")" + saved.id +
                           R"(","calendarId":"work","calendarTitle":"Work","seriesId":")" + saved.id +
                           R"(","title":"Lunch","startAt":1700000000000,"endAt":1700003600000,"timezone":"Europe/Paris",)"
                           R"("isAllDay":false,"description":"","comment":"","notes":"",)"
                           R"("alarms":[{"triggerMinutesBefore":15},{"triggerMinutesBefore":0,"absoluteTriggerAt":1699999000000}],)"
                           R"("recurrenceRule":"FREQ=WEEKLY;BYDAY=MO;UNTIL=20250131T155959Z"}})");
}

// The request stands for the full new state and is not merged with the old one. Fields left out,
// such as notes and location, are cleared, and so are the alarm and the rule that e1 had. The
// event keeps its id, calendar and place in the list.
TEST(AgendaSave, an_update_replaces_the_whole_state_of_the_event) {
    Fixture f;
    const auto run = f.save(
        R"({"eventId":" e1 ","title":"Standup","isAllDay":true,"startAt":5000,"endAt":5000,"timezone":"Mars/Olympus",)"
        R"("recurrenceRule":"  ","alarms":[]})");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const StoreState state = read_store(f.store);
    ASSERT_EQ(state.events.size(), 4u);
    const Event& updated = state.events.front();
    EXPECT_EQ(updated.id, "e1");
    EXPECT_EQ(updated.calendar.id, "work");
    EXPECT_EQ(updated.notes, std::nullopt);
    EXPECT_EQ(updated.location, std::nullopt);
    EXPECT_EQ(updated.time_zone, std::nullopt);  // an unknown zone saves a floating event
    EXPECT_TRUE(updated.all_day);
    // 5000 milliseconds in the request are 5 seconds in the store.
    EXPECT_EQ(updated.start, 5.0);
    EXPECT_TRUE(updated.alarms.empty());
    EXPECT_TRUE(updated.recurrence_rules.empty());
}

TEST(AgendaSave, an_alarm_read_back_and_saved_again_stays_in_place) {
    Fixture f;
    // The host saves what a snapshot reported: an alarm ten minutes after the start.
    const auto first = f.save(R"({"eventId":"e1","title":"t","isAllDay":false,"startAt":0,"endAt":0,)"
                              R"("alarms":[{"triggerMinutesBefore":-10}]})");
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_NE(first.out.find(R"("alarms":[{"triggerMinutesBefore":-10}])"), std::string::npos) << first.out;
    // Stored offsets count from the start and reported minutes count before it, so the sign flips
    // both ways: -10 minutes before is +600 seconds. Clamping negative minutes to 0 would move the
    // alarm to the start.
    EXPECT_EQ(read_store(f.store).events.front().alarms.front().relative_offset, 600.0);
}

TEST(AgendaSave, a_store_that_cannot_be_written_reports_its_error_and_keeps_the_old_file) {
    norvex::testing::ScratchDir dir;
    const std::string path = testing::write_store(dir, std::string(kStore));
    const std::string before = *sys::read_file(path);
    SaveEventRequest request;
    request.title = "t";
    // Each call loads the store from disk again, so the second save does not build on what the
    // failed first one left in memory.
    auto save = [&](const SaveEventRequest& r) {
        FileCalendarStore store(read_store(path), path);
        return save_event(store, r);
    };
    {
        // The hook lasts only to the end of this block. The second save below runs without it, so
        // its failure comes from the data.
        sys::ScopedFaultHook hook([](const sys::FaultSite& site) -> std::optional<std::string> {
            // Failing at the rename is the late case: the new text has been written to a temporary
            // file but has not yet taken the place of the old store.
            if (site.op == sys::FileOp::rename) return "Input/output error (os error 5)";
            return std::nullopt;
        });
        auto saved = save(request);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "保存日历数据失败: Input/output error (os error 5)");
    }
    // An offset JSON cannot hold would come back as null and make the whole file unreadable.
    request.alarms = {AlarmPayload{std::nullopt, 1e308, std::nullopt, std::nullopt}};
    // 1e308 minutes times 60 exceeds the largest double, about 1.8e308, and so becomes infinite.
    // It must be caught before the old file is replaced.
    auto infinite = save(request);
    ASSERT_FALSE(infinite.ok());
    EXPECT_TRUE(infinite.error().starts_with("保存日历数据失败: ")) << infinite.error();
    EXPECT_EQ(*sys::read_file(path), before);
    EXPECT_EQ(sys::list_directory(dir.path())->size(), 1u);  // no temporary file left behind
}

// Deleting one occurrence also takes the later ones of its series. e1 starts at 1000, so e2 at
// 87400 goes with it, while e0 at -85400 is earlier and stays, as does h1 outside the series.
TEST(AgendaDelete, removes_the_event_and_the_following_occurrences) {
    Fixture f;
    const auto run = f.remove(R"({"eventId":"  e1\t"})");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The id is trimmed for the lookup but echoed exactly as it was sent, so the host can match it
    // with its request.
    EXPECT_EQ(run.out, R"({"permissionState":"granted","deletedEventId":"  e1\t"})");
    std::vector<std::string> left;
    for (const Event& event : read_store(f.store).events) left.push_back(event.id);
    EXPECT_EQ(left, (std::vector<std::string>{"e0", "h1"}));
}

// A blank id is an error of its own here, whereas a save takes it as a request for a new event.
TEST(AgendaDelete, refuses_blank_unknown_and_read_only_events) {
    Fixture f;
    f.expect_refused([&](const std::string& r) { return f.remove(r); }, {
        {R"({"eventId":" \n "})", errors::kEventIdRequired},
        {R"({"eventId":"e9"})", errors::kEventNotFound},
        {R"({"eventId":"h1"})", errors::kEventReadonly},
    });
}

}  // namespace
}  // namespace norvex::agenda
