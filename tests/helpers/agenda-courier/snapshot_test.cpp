/*
 * Checks how calendar events become the courier's JSON, from single encoders up to one whole run
 * of the program. The first test writes a store, runs the courier as a subprocess and parses what
 * it prints. The others build an Event in memory, pass it or one of its parts to an encoder and
 * compare the result. Event times are seconds in a double on the way in and whole milliseconds on
 * the way out. A value with no known meaning is left out of the payload rather than reported as an
 * error.
 */
#include <gtest/gtest.h>

#include <regex>

#include "courier_run.hpp"
#include "agenda-courier/event_encoding.hpp"

namespace norvex::agenda {
namespace {

using testing::run_courier_process;

// Sets the frequency alone, so the expected text of such a rule is just its FREQ part. Tests that
// need more fill in the other fields afterwards.
RecurrenceRule rule(int64_t frequency) {
    RecurrenceRule r;
    r.frequency = frequency;
    return r;
}

// The smallest event the tests share: no status, notes, alarms or location, and a calendar of type
// 0. The start and end are 1800 seconds apart. Each call returns a fresh value, so a test may
// change its copy freely.
Event sample_event() {
    Event event;
    event.id = "e1";
    event.calendar = Calendar{"c1", "Work", 0, std::nullopt, true};
    event.title = "Standup";
    event.start = 1700000000.0;
    event.end = 1700001800.0;
    return event;
}

TEST(AgendaSnapshot, lists_the_range_in_start_order_keeping_the_stores_order_for_ties) {
    norvex::testing::ScratchDir dir;
    const std::string store = testing::write_store(dir, R"({"authorizationStatus":3,
        "calendars":[{"id":"c1","title":"Work"}],
        "events":[{"id":"late","calendarId":"c1","start":200,"end":300},
                  {"id":"tie-first","calendarId":"c1","start":100,"end":150},
                  {"id":"before","calendarId":"c1","start":10,"end":50},
                  {"id":"tie-second","calendarId":"c1","start":100,"end":100.5},
                  {"id":"overlapping","calendarId":"c1","start":40,"end":120}]})");
    // The range is in milliseconds while the store holds seconds, so it spans 60 to 250 s.
    // "before" ends at 50 and drops out. "overlapping" starts at 40 but ends at 120, and "late"
    // ends at 300 but starts at 200, so touching the range is enough to be listed.
    const auto run = run_courier_process(dir, store, {"--range-start-ms", "60000", "--range-end-ms", "250000"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    auto snapshot = json::parse(run.out);
    ASSERT_TRUE(snapshot.ok());
    std::vector<std::string> ids;
    for (const auto& event : (*snapshot)["events"]) ids.push_back(event["id"].get<std::string>());
    // The starts are 40, 100, 100 and 200. The two at 100 must stay in store order although the
    // second ends earlier, so the end time must not serve as a tie-breaker.
    EXPECT_EQ(ids, (std::vector<std::string>{"overlapping", "tie-first", "tie-second", "late"}));
    // The store gives no titles, so the placeholder is expected here too.
    EXPECT_EQ((*snapshot)["events"][0]["title"], "未命名事件");
}

TEST(AgendaSnapshot, encodes_every_field_of_an_event) {
    Event event = sample_event();
    event.external_id = "series-1";
    event.time_zone = "Asia/Shanghai";
    event.all_day = true;
    event.notes = "bring notes";
    event.location = "Room 1";
    event.url = "https://example.com/e1";
    event.status = kTentative;
    event.availability = kFree;
    // The calendar type decides the visibility: this one gives "public", while type 0 of the
    // sample event gives none.
    event.calendar.type = kSubscribedCalendar;
    // A radius of zero is a value, not a missing one, and must still be written as 0.
    event.structured_location = StructuredLocation{"HQ", 0.0, Coordinate{31.25, 121.5}};
    event.alarms = {Alarm{-900.0, std::nullopt}};
    // Two rules go in, but the payload has room for one text, so only the daily rule may show up.
    event.recurrence_rules = {rule(kDaily), rule(kWeekly)};
    auto text = encode_action(ActionPayload{"granted", std::nullopt, encode_event(event), std::nullopt});
    ASSERT_TRUE(text.ok());
    // Comparing the whole text pins the key order and the absence of empty keys as well as the
    // values. The notes appear three times, as description, comment and notes, and the coordinate
    // twice, inside the structured location and beside it. The start becomes 1700000000 * 1000,
    // and the alarm at -900 s becomes 15 minutes before.
    EXPECT_EQ(*text,
              R"({"permissionState":"granted","event":{"id":"e1","calendarId":"c1","calendarTitle":"Work",)"
              R"("seriesId":"series-1","title":"Standup","startAt":1700000000000,"endAt":1700001800000,)"
              R"("timezone":"Asia/Shanghai","isAllDay":true,"description":"bring notes","comment":"bring notes",)"
              R"("location":"Room 1","notes":"bring notes","sourceUrl":"https://example.com/e1","status":"tentative",)"
              R"("visibility":"public","transparency":"transparent","availability":"free",)"
              R"("structuredLocation":{"title":"HQ","radiusMeters":0,"geo":{"latitude":31.25,"longitude":121.5}},)"
              R"("geo":{"latitude":31.25,"longitude":121.5},"alarms":[{"triggerMinutesBefore":15}],)"
              R"("recurrenceRule":"FREQ=DAILY"}})");
}

TEST(AgendaSnapshot, fills_in_missing_names_and_identifiers) {
    Event event = sample_event();
    event.id.clear();
    event.calendar.title.clear();
    event.title.reset();
    const EventPayload first = encode_event(event);
    const EventPayload second = encode_event(event);
    // The shape of a random (version 4) UUID in upper case: the third group starts with 4 and the
    // fourth with 8, 9, A or B. regex_match needs the whole string to fit, so extra characters
    // around it fail too.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first.id, uuid)) << first.id;
    // The identifier is made anew by each call, so encoding the same event twice does not give a
    // stable one.
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.calendar_title, "未命名日历");
    EXPECT_EQ(first.title, "未命名事件");
    event.title = "";
    EXPECT_EQ(encode_event(event).title, "未命名事件");
    // An empty title counts as missing, but one made of spaces is kept as it is: titles are not
    // trimmed.
    event.title = "  ";
    EXPECT_EQ(encode_event(event).title, "  ");
}

TEST(AgendaSnapshot, maps_status_availability_and_calendar_type) {
    struct Case {
        int64_t status;
        int64_t availability;
        std::optional<std::string> status_text, transparency, availability_text;
    };
    // Status and availability are mapped independently; each row merely tests one of each. Values
    // outside the known ones, such as status 9 or -1 and availability 4, give no text. Of the
    // availabilities only kFree is transparent, so a tentative one still counts as opaque.
    const std::vector<Case> cases = {
        {kStatusNone, kAvailabilityNotSupported, std::nullopt, std::nullopt, std::nullopt},
        {kConfirmed, kBusy, "confirmed", "opaque", "busy"},
        {kTentative, kFree, "tentative", "transparent", "free"},
        {kCanceled, kAvailabilityTentative, "cancelled", "opaque", "tentative"},
        {9, kUnavailable, std::nullopt, "opaque", "unavailable"},
        {-1, 4, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Event event = sample_event();
        event.status = c.status;
        event.availability = c.availability;
        const EventPayload payload = encode_event(event);
        EXPECT_EQ(payload.status, c.status_text) << c.status;
        EXPECT_EQ(payload.transparency, c.transparency) << c.availability;
        EXPECT_EQ(payload.availability, c.availability_text) << c.availability;
        EXPECT_EQ(payload.visibility, std::nullopt);
    }
}

TEST(AgendaSnapshot, writes_a_coordinate_only_when_it_is_valid) {
    struct Case {
        std::optional<Coordinate> geo;
        bool written;
    };
    // The limits themselves are valid, as 90 and -180 show, and half a degree beyond either limit
    // is not. One bad part is enough to drop the whole coordinate.
    const std::vector<Case> cases = {
        {Coordinate{90.0, -180.0}, true}, {Coordinate{90.5, 0.0}, false}, {Coordinate{0.0, 180.5}, false},
        {Coordinate{-91.0, 0.0}, false},  {std::nullopt, false},
    };
    for (const Case& c : cases) {
        Event event = sample_event();
        event.structured_location = StructuredLocation{std::nullopt, 25.5, c.geo};
        const EventPayload payload = encode_event(event);
        // A rejected coordinate must not take the location with it: the radius of 25.5 is still
        // there.
        ASSERT_TRUE(payload.structured_location.has_value());
        EXPECT_EQ(payload.structured_location->radius_meters, 25.5);
        EXPECT_EQ(payload.structured_location->geo.has_value(), c.written);
        EXPECT_EQ(payload.geo.has_value(), c.written);
    }
    EXPECT_FALSE(encode_event(sample_event()).structured_location.has_value());
}

TEST(AgendaSnapshot, converts_times_to_milliseconds_without_overflow) {
    // The fraction of a millisecond is cut toward zero: 1.9999 s is 1999.9 ms and gives 1999, and
    // -0.0015 s is -1.5 ms and gives -1. 9.2e15 s still fits, since 9.2e18 lies below 2^63.
    // Anything larger must be clamped before the conversion, because casting a double that is out
    // of range to an integer is undefined.
    const std::vector<std::pair<double, int64_t>> cases = {
        {1.9999, 1999},
        {-1.5, -1500},
        {-0.0015, -1},
        {0.0, 0},
        {9.2e15, 9200000000000000000},
        {9223372036854775.807, INT64_MAX},  // rounds to 2^63 ms
        {1e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MAX},
    };
    for (const auto& [seconds, ms] : cases) EXPECT_EQ(to_unix_ms(seconds), ms) << seconds;
}

TEST(AgendaSnapshot, alarms_report_minutes_before_with_later_alarms_negative) {
    // The first number is an offset from the start in seconds, the second an absolute time in
    // seconds. The sign turns around on the way out, so -900 gives 15 and 900 gives -15, and
    // fractions stay, as -90 gives 1.5.
    const std::vector<Alarm> alarms = {
        {-900.0, std::nullopt}, {900.0, std::nullopt}, {-90.0, std::nullopt}, {0.0, 1700000000.25}, {-60.0, 1.0},
    };
    const std::vector<AlarmPayload> encoded = encode_alarms(alarms);
    ASSERT_EQ(encoded.size(), 5u);
    EXPECT_EQ(encoded[0].trigger_minutes_before, 15.0);
    EXPECT_EQ(encoded[1].trigger_minutes_before, -15.0);
    EXPECT_EQ(encoded[2].trigger_minutes_before, 1.5);
    EXPECT_EQ(encoded[3].trigger_minutes_before, 0.0);
    EXPECT_EQ(encoded[3].absolute_trigger_at, 1700000000250);
    EXPECT_EQ(encoded[4].absolute_trigger_at, 1000);
    for (const AlarmPayload& alarm : encoded) {
        EXPECT_FALSE(alarm.action.has_value());
        EXPECT_FALSE(alarm.description.has_value());
    }
    // An alarm with only an offset must not report an absolute time.
    EXPECT_FALSE(encoded[0].absolute_trigger_at.has_value());
}

TEST(AgendaSnapshot, writes_recurrence_rules_as_rrule_text) {
    RecurrenceRule biweekly = rule(kWeekly);
    biweekly.interval = 2;
    // Weekdays count from 1 for Sunday, so 2 and 4 become MO and WE.
    biweekly.days_of_week = {{2, 0}, {4, 0}};
    biweekly.end = RecurrenceEnd{10, std::nullopt};
    RecurrenceRule last_day = rule(kMonthly);
    last_day.days_of_month = {-1};
    RecurrenceRule second_monday = rule(kMonthly);
    // Days 0 and 8 lie outside 1 to 7 and are skipped. The second number of a pair does not reach
    // the text, so {2, 2} gives plain MO.
    second_monday.days_of_week = {{2, 2}, {0, 0}, {8, 0}};
    RecurrenceRule every_list = rule(kYearly);
    // An interval of 1 is the default in RRULE text and is not written.
    every_list.interval = 1;
    every_list.days_of_week = {{1, 0}, {7, -1}};
    every_list.days_of_month = {1, 15};
    every_list.months_of_year = {3};
    every_list.weeks_of_year = {-2};
    every_list.days_of_year = {100};
    every_list.set_positions = {-1, 1};
    // A count of 0 means no count, so the date is used and gives UNTIL.
    every_list.end = RecurrenceEnd{0, 1738339199.0};
    RecurrenceRule until_only = rule(kDaily);
    until_only.interval = 0;
    // Neither a count nor a date is left here, so no end is written at all, and the interval of 0
    // is dropped as well.
    until_only.end = RecurrenceEnd{0, std::nullopt};
    const std::vector<std::pair<RecurrenceRule, std::optional<std::string>>> cases = {
        {biweekly, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10"},
        {last_day, "FREQ=MONTHLY;BYMONTHDAY=-1"},
        {second_monday, "FREQ=MONTHLY;BYDAY=MO"},
        {every_list,
         "FREQ=YEARLY;BYDAY=SU,SA;BYMONTHDAY=1,15;BYMONTH=3;BYWEEKNO=-2;BYYEARDAY=100;BYSETPOS=-1,1;UNTIL=20250131T155959Z"},
        {until_only, "FREQ=DAILY"},
        {rule(4), std::nullopt},
        {rule(-1), std::nullopt},
    };
    for (const auto& [r, text] : cases) EXPECT_EQ(encode_recurrence_rule(r), text) << text.value_or("none");

    Event event = sample_event();
    // The first rule has an unknown frequency. The encoder must not go on to the daily rule behind
    // it.
    event.recurrence_rules = {rule(7), rule(kDaily)};
    EXPECT_EQ(encode_event(event).recurrence_rule, std::nullopt);  // only the first rule counts
}

TEST(AgendaSnapshot, formats_until_in_utc) {
    // Fractions round down to the earlier second, so -0.5 falls in 1969, whereas to_unix_ms cuts
    // toward zero. The last row is the leap day of 2000, a century year that has one because it
    // divides by 400.
    const std::vector<std::pair<double, std::string>> cases = {
        {1738339199.0, "20250131T155959Z"},  // 23:59:59 on 31 January 2025 in UTC+8
        {1738339199.9, "20250131T155959Z"},
        {0.0, "19700101T000000Z"},
        {-0.5, "19691231T235959Z"},
        {951782400.0, "20000229T000000Z"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_rrule_until(seconds), text) << seconds;
}

}  // namespace
}  // namespace norvex::agenda
