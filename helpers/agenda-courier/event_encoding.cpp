/*
 * Turns store events into the records the host reads. fetch_events asks the store for a range,
 * sorts the result and passes each event through encode_event, which fills one payload and leaves
 * alarms and the recurrence rule to their own encoders. Times leave as whole milliseconds through
 * to_unix_ms, except the end of a rule, which format_rrule_until writes as text. An unknown
 * status, availability or frequency leaves its field empty instead of raising an error, so one odd
 * event does not fail the whole snapshot.
 */
#include "agenda-courier/event_encoding.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "agenda-courier/uuid.hpp"

namespace norvex::agenda {

namespace {

// Nothing for a number outside the three, so the payload carries no status rather than a wrong
// one.
std::optional<std::string> status_text(int64_t status) {
    switch (status) {
        case kConfirmed: return "confirmed";
        case kTentative: return "tentative";
        case kCanceled: return "cancelled";
        default: return std::nullopt;
    }
}

std::optional<std::string> availability_text(int64_t availability) {
    switch (availability) {
        case kBusy: return "busy";
        case kFree: return "free";
        case kAvailabilityTentative: return "tentative";
        case kUnavailable: return "unavailable";
        default: return std::nullopt;
    }
}

// Reads the same number as availability_text but has two outcomes: free is transparent, the other
// three known values are opaque. A tentative event thus leaves as "tentative" and "opaque".
std::optional<std::string> transparency_text(int64_t availability) {
    switch (availability) {
        case kFree: return "transparent";
        case kBusy:
        case kAvailabilityTentative:
        case kUnavailable: return "opaque";
        default: return std::nullopt;
    }
}

// The bounds themselves are valid, so 90 and 180 pass. NaN fails the comparisons and is refused
// too.
bool is_valid_coordinate(const Coordinate& c) {
    return c.latitude >= -90.0 && c.latitude <= 90.0 && c.longitude >= -180.0 && c.longitude <= 180.0;
}

void append_numbers(std::vector<std::string>& parts, const char* key, const std::vector<int64_t>& numbers) {
    // An empty list adds no part, since a key without a value is not valid RRULE text. The key
    // brings its own "=": BYMONTHDAY= with 1 and 15 gives BYMONTHDAY=1,15.
    if (numbers.empty()) return;
    std::string part = key;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) part += ',';
        part += std::to_string(numbers[i]);
    }
    parts.push_back(std::move(part));
}

}  // namespace

int64_t to_unix_ms(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // 2^63 is exactly representable; anything at or above it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
    // undefined for a double that does not fit.
    if (std::isnan(ms)) return 0;
    if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
    // -2^63 itself fits, hence a strict comparison here but >= at the upper end.
    if (ms < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

std::vector<EventPayload> fetch_events(CalendarStore& store, int64_t start_ms, int64_t end_ms) {
    std::vector<Event> events = store.events_in_range(static_cast<double>(start_ms) / 1000.0,
                                                      static_cast<double>(end_ms) / 1000.0);
    // Sorting happens on the seconds, before truncation: starts of 1.0002 and 1.0008 both leave as
    // 1000 ms but keep their true order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    std::vector<EventPayload> payloads;
    payloads.reserve(events.size());
    for (const Event& event : events) payloads.push_back(encode_event(event));
    return payloads;
}

EventPayload encode_event(const Event& event) {
    EventPayload payload;
    // An event without an id gets a fresh one per call, so two reads of it yield different ids.
    payload.id = event.id.empty() ? random_uuid() : event.id;
    payload.calendar_id = event.calendar.id;
    payload.calendar_title = event.calendar.title.empty() ? "未命名日历" : event.calendar.title;
    payload.series_id = event.external_id;
    payload.title = event.title && !event.title->empty() ? *event.title : "未命名事件";
    payload.start_at = to_unix_ms(event.start);
    payload.end_at = to_unix_ms(event.end);
    payload.timezone = event.time_zone;
    payload.is_all_day = event.all_day;
    payload.description = event.notes;
    payload.comment = event.notes;
    payload.location = event.location;
    payload.notes = event.notes;
    payload.source_url = event.url;
    payload.status = status_text(event.status);
    if (event.calendar.type == kSubscribedCalendar) payload.visibility = "public";
    payload.transparency = transparency_text(event.availability);
    payload.availability = availability_text(event.availability);
    if (event.structured_location) {
        const StructuredLocation& place = *event.structured_location;
        StructuredLocationPayload location;
        location.title = place.title;
        location.radius_meters = place.radius;
        // A missing or out-of-range coordinate drops the point alone; title and radius still go
        // out. A valid point appears twice, inside the place and at the top level.
        if (place.geo && is_valid_coordinate(*place.geo)) {
            location.geo = GeoPointPayload{place.geo->latitude, place.geo->longitude};
            payload.geo = location.geo;
        }
        payload.structured_location = std::move(location);
    }
    payload.alarms = encode_alarms(event.alarms);
    // The payload has room for one rule, so the first is taken.
    if (!event.recurrence_rules.empty()) payload.recurrence_rule = encode_recurrence_rule(event.recurrence_rules.front());
    return payload;
}

std::vector<AlarmPayload> encode_alarms(const std::vector<Alarm>& alarms) {
    std::vector<AlarmPayload> payloads;
    payloads.reserve(alarms.size());
    for (const Alarm& alarm : alarms) {
        AlarmPayload payload;
        // Minutes before the start, negative after it: the form a save reads back, so an event read and
        // saved again keeps its alarm where it was.
        payload.trigger_minutes_before = alarm.relative_offset == 0 ? 0.0 : -alarm.relative_offset / 60.0;
        // The minutes are set even when an absolute time exists, so a payload can carry both.
        if (alarm.absolute_date) payload.absolute_trigger_at = to_unix_ms(*alarm.absolute_date);
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::optional<std::string> encode_recurrence_rule(const RecurrenceRule& rule) {
    static constexpr std::array<std::string_view, 4> kFrequencies{"FREQ=DAILY", "FREQ=WEEKLY", "FREQ=MONTHLY",
                                                                  "FREQ=YEARLY"};
    // Must precede the table lookup, which uses the frequency as its index.
    if (rule.frequency < kDaily || rule.frequency > kYearly) return std::nullopt;
    std::vector<std::string> parts;
    parts.emplace_back(kFrequencies[static_cast<size_t>(rule.frequency)]);
    // An RRULE without INTERVAL means 1, so 1 is left out, as are zero and negative values.
    if (rule.interval >= 2) parts.push_back("INTERVAL=" + std::to_string(rule.interval));
    std::string days;
    for (const DayOfWeek& day : rule.days_of_week) {
        if (day.day < 1 || day.day > 7) continue;
        // The comma depends on the text so far, not on the position: a skipped first day leaves no
        // leading comma.
        if (!days.empty()) days += ',';
        days += kDayCodes[static_cast<size_t>(day.day - 1)];
    }
    if (!days.empty()) parts.push_back("BYDAY=" + days);
    append_numbers(parts, "BYMONTHDAY=", rule.days_of_month);
    append_numbers(parts, "BYMONTH=", rule.months_of_year);
    append_numbers(parts, "BYWEEKNO=", rule.weeks_of_year);
    append_numbers(parts, "BYYEARDAY=", rule.days_of_year);
    append_numbers(parts, "BYSETPOS=", rule.set_positions);
    // RRULE allows COUNT or UNTIL but not both, so a positive count wins and the date is used only
    // without one.
    if (rule.end && rule.end->occurrence_count > 0) {
        parts.push_back("COUNT=" + std::to_string(rule.end->occurrence_count));
    } else if (rule.end && rule.end->end_date) {
        parts.push_back("UNTIL=" + format_rrule_until(*rule.end->end_date));
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += ';';
        text += parts[i];
    }
    return text;
}

std::string format_rrule_until(double date) {
    using namespace std::chrono;
    // Dates the calendar cannot reach are held to the years a four-digit pattern can show.
    constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
    constexpr double kLast = 253402300799.0;   // 9999-12-31T23:59:59Z
    // NaN passes through clamp unchanged, so it is replaced by the epoch beforehand. Rounding down
    // takes -0.5 to -1, which prints as 19691231T235959Z.
    const double clamped = std::isnan(date) ? 0.0 : std::clamp(std::floor(date), kFirst, kLast);
    const sys_seconds instant{std::chrono::seconds(static_cast<int64_t>(clamped))};
    // Flooring to the day keeps the time of day non-negative before 1970 as well. For 90061 the
    // day is 1970-01-02 and the rest 3661 s, giving 19700102T010101Z.
    const sys_days day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::seconds> time{instant - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace norvex::agenda
