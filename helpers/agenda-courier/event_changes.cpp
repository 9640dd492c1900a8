/*
 * Applies save and delete requests to the store and converts their data into store values,
 * including an RRULE text into a recurrence rule. A save settles its target first, either a stored
 * event in a writable calendar or a new one, then overwrites that copy in memory. The store is
 * written only in the last step, so a failed check leaves it unchanged. For a new event, each
 * writable calendar gets a text key and the smallest key wins.
 */
#include "agenda-courier/event_changes.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <map>

#include "agenda-courier/courier_errors.hpp"
#include "agenda-courier/text_rules.hpp"

namespace norvex::agenda {

namespace {

Error fail(std::string_view code) { return make_error(std::string(code)); }

// Absent text stays absent, while text of blanks only becomes an empty string.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string(trim(*text));
}

// Each piece between separators, empty pieces dropped.
std::vector<std::string_view> split_non_empty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // At start == size(), reached after a trailing separator, the piece is empty and dropped; the
    // next step passes size() and ends the loop. "MO,,TU," gives "MO" and "TU".
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The table is indexed by the SourceType values, so its order must match that enum. A number
// outside it yields no name.
std::optional<std::string> source_type_name(int64_t type) {
    static constexpr std::array<std::string_view, 6> kNames{"local",      "exchange",  "calDAV",
                                                            "mobileMe",   "subscribed", "birthdays"};
    if (type < 0 || type >= static_cast<int64_t>(kNames.size())) return std::nullopt;
    return std::string(kNames[static_cast<size_t>(type)]);
}

CalendarCandidate candidate_for(const Calendar& calendar, const std::optional<std::string>& default_id) {
    CalendarCandidate candidate;
    candidate.stable_id = calendar.id;
    candidate.title = calendar.title;
    if (calendar.source) {
        candidate.source_title = calendar.source->title;
        candidate.source_type = source_type_name(calendar.source->type);
    }
    candidate.allows_content_modifications = calendar.allows_content_modifications;
    candidate.is_default = default_id && *default_id == calendar.id;
    return candidate;
}

// Either sign is enough: a source title containing "icloud", whatever the type, or the mobileMe
// type. A calendar without a source matches neither.
bool is_icloud_candidate(const CalendarCandidate& c) {
    return normalise(c.source_title.value_or("")).find("icloud") != std::string::npos ||
           normalise(c.source_type.value_or("")) == "mobileme";
}

bool is_exchange_candidate(const CalendarCandidate& c) {
    return normalise(c.source_title.value_or("")).find("exchange") != std::string::npos ||
           normalise(c.source_type.value_or("")) == "exchange";
}

// The leading zero makes text order equal numeric order in the sort key, which holds for values
// from 0 to 99.
std::string two_digits(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

std::optional<Frequency> frequency_of(std::string_view value) {
    if (value == "DAILY") return kDaily;
    if (value == "WEEKLY") return kWeekly;
    if (value == "MONTHLY") return kMonthly;
    if (value == "YEARLY") return kYearly;
    return std::nullopt;
}

// A usable COUNT wins over UNTIL. A count that is zero, negative or not a number falls through to
// the date, so "COUNT=0;UNTIL=20250131" ends by date. With neither usable, the rule has no end.
std::optional<RecurrenceEnd> build_recurrence_end(const std::string* count, const std::string* until) {
    if (count != nullptr) {
        auto occurrences = parse_decimal(*count);
        if (occurrences && *occurrences > 0) return RecurrenceEnd{static_cast<uint64_t>(*occurrences), std::nullopt};
    }
    if (until != nullptr) {
        auto date = parse_rrule_until(*until);
        if (date) return RecurrenceEnd{0, *date};
    }
    return std::nullopt;
}

// The caller must have checked that the text reaches offset + count, as there is no bounds check
// here. With "20250131", offset 4 and count 2 give 1.
std::optional<uint32_t> fixed_digits(std::string_view text, size_t offset, size_t count) {
    uint32_t value = 0;
    for (size_t i = offset; i < offset + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return value;
}

// The event to change: the stored one named by the request, or a new one in a writable calendar.
Result<Event> target_event(CalendarStore& store, const std::optional<std::string>& event_id) {
    const std::string_view id = event_id ? trim(*event_id) : std::string_view();
    // A missing or blank identifier means a new event, not an error.
    if (id.empty()) {
        auto calendar = choose_writable_calendar(store);
        if (!calendar) return fail(errors::kWritableCalendarNotFound);
        Event event = store.new_event();
        event.calendar = std::move(*calendar);
        return event;
    }
    auto found = store.event_with_id(id);
    if (!found) return fail(errors::kEventNotFound);
    if (!found->calendar.allows_content_modifications) return fail(errors::kEventReadonly);
    return std::move(*found);
}

// Judges by the rules in the event it is given: delete_event passes the stored ones, save_event
// those just taken from the request.
Span span_for(const Event& event) { return event.recurrence_rules.empty() ? Span::this_event : Span::future_events; }

}  // namespace

Result<Event> save_event(CalendarStore& store, const SaveEventRequest& request) {
    // The target is settled before the request's own fields are checked, so an unknown or
    // read-only event is reported ahead of a missing title.
    auto target = target_event(store, request.event_id);
    if (!target) return target;
    Event event = std::move(target).value();

    const std::string title(trim(request.title));
    if (title.empty()) return fail(errors::kTitleRequired);
    // Requests carry milliseconds and the store keeps seconds: 1500 becomes 1.5. An end equal to
    // the start is accepted.
    const double start = static_cast<double>(request.start_at) / 1000.0;
    const double end = static_cast<double>(request.end_at) / 1000.0;
    if (end < start) return fail(errors::kEndAtInvalid);

    // The request replaces these fields outright, so notes or a location it leaves out are
    // cleared. Fields not assigned in this function, such as url and availability, keep the stored
    // event's values.
    event.title = title;
    event.notes = trimmed(request.notes);
    event.location = trimmed(request.location);
    event.all_day = request.is_all_day;
    event.start = start;
    event.end = end;
    // Always set: an update without a time zone, or with one the system does not know, becomes floating.
    const std::string_view zone = request.timezone ? trim(*request.timezone) : std::string_view();
    event.time_zone = !zone.empty() && store.knows_time_zone(zone) ? std::optional<std::string>(zone) : std::nullopt;
    event.alarms = build_alarms(request.alarms);

    // The old rules go first, so the event ends up with one rule or none, and a request without a
    // rule makes it non-recurring.
    event.recurrence_rules.clear();
    const std::string_view rule_text = request.recurrence_rule ? trim(*request.recurrence_rule) : std::string_view();
    if (!rule_text.empty()) {
        auto rule = parse_recurrence_rule(rule_text);
        if (!rule) return std::move(rule).take_error();
        event.recurrence_rules.push_back(std::move(rule).value());
    }
    return store.save_event(event, span_for(event));
}

// Makes the same checks as target_event, except that a blank identifier is an error because there
// is nothing to create.
Result<void> delete_event(CalendarStore& store, std::string_view event_id) {
    const std::string_view id = trim(event_id);
    if (id.empty()) return fail(errors::kEventIdRequired);
    auto event = store.event_with_id(id);
    if (!event) return fail(errors::kEventNotFound);
    if (!event->calendar.allows_content_modifications) return fail(errors::kEventReadonly);
    return store.remove_event(*event, span_for(*event));
}

std::optional<Calendar> choose_writable_calendar(CalendarStore& store) {
    const std::optional<Calendar> default_calendar = store.default_calendar();
    std::vector<Calendar> calendars = store.calendars();
    std::optional<std::string> default_id;
    if (default_calendar) {
        default_id = default_calendar->id;
        const bool listed = std::any_of(calendars.begin(), calendars.end(),
                                        [&](const Calendar& c) { return c.id == default_calendar->id; });
        // The default calendar may be missing from the store's list; it is added so that it can
        // compete. This must happen before the loop below, which keeps a pointer into the vector
        // that an insertion would invalidate.
        if (!listed) calendars.insert(calendars.begin(), *default_calendar);
    }
    const Calendar* chosen = nullptr;
    std::string chosen_key;
    for (const Calendar& calendar : calendars) {
        const CalendarCandidate candidate = candidate_for(calendar, default_id);
        // Read-only calendars drop out here, the default one included.
        if (!candidate.allows_content_modifications) continue;
        // Keys compare by the code points of their composed form, which is the order of their UTF-8 bytes.
        std::string key = nfc(calendar_selection_sort_key(candidate));
        // The strict comparison keeps the earlier calendar when two keys are equal.
        if (chosen == nullptr || key < chosen_key) {
            chosen = &calendar;
            chosen_key = std::move(key);
        }
    }
    if (chosen == nullptr) return std::nullopt;
    // The first listed calendar with the chosen identifier.
    for (const Calendar& calendar : calendars) {
        if (calendar.id == chosen->id) return calendar;
    }
    return std::nullopt;
}

// Fields stand in order of weight: source rank, default flag, title rank, then source title, title
// and identifier to break ties. A default calendar "home" in source "icloud" with id "A1" gives
// "00|00|01|icloud|home|A1".
std::string calendar_selection_sort_key(const CalendarCandidate& candidate) {
    int32_t source_rank = 0;
    if (!is_icloud_candidate(candidate)) {
        // Ranks run from best to worst: iCloud 0, other default 1, other 2, default Exchange 3,
        // Exchange 4. An iCloud calendar that is not the default therefore still beats a default
        // one elsewhere.
        source_rank = 2 + 2 * (is_exchange_candidate(candidate) ? 1 : 0) - (candidate.is_default ? 1 : 0);
    }
    std::string key = two_digits(source_rank);
    key += '|';
    key += candidate.is_default ? "00" : "01";
    key += '|';
    key += two_digits(preferred_calendar_title_rank(candidate.title));
    key += '|';
    key += normalise(candidate.source_title.value_or(""));
    key += '|';
    key += normalise(candidate.title);
    key += '|';
    key += candidate.stable_id;
    return key;
}

// Compares the whole normalised title, so "my calendar" ranks 2, not 0.
int32_t preferred_calendar_title_rank(std::string_view title) {
    const std::string name = normalise(title);
    if (name == "calendar" || name == "日历") return 0;
    if (name == "personal" || name == "home" || name == "个人" || name == "家庭") return 1;
    return 2;
}

std::vector<Alarm> build_alarms(const std::vector<AlarmPayload>& alarms) {
    std::vector<Alarm> built;
    for (const AlarmPayload& alarm : alarms) {
        // An absolute time wins when both are given, and an alarm with neither is dropped. Minutes
        // before the start turn into negative seconds: 15 becomes -900.
        if (alarm.absolute_trigger_at) {
            built.push_back(Alarm{0.0, static_cast<double>(*alarm.absolute_trigger_at) / 1000.0});
        } else if (alarm.trigger_minutes_before) {
            built.push_back(Alarm{-60.0 * *alarm.trigger_minutes_before, std::nullopt});
        }
    }
    return built;
}

// Collects the KEY=value parts in upper case first, then reads them by name, so their order in the
// text does not matter. A missing or unknown FREQ fails the whole rule; unusable values in the
// other parts read here are skipped or defaulted.
Result<RecurrenceRule> parse_recurrence_rule(std::string_view text) {
    std::map<std::string, std::string> parts;
    for (std::string_view part : split_non_empty(trim(text), ';')) {
        // Leading '=' are empty pieces and dropped; the value is everything after the key's '='.
        const size_t key_start = part.find_first_not_of('=');
        if (key_start == std::string_view::npos) continue;
        const size_t equals = part.find('=', key_start);
        // A part without a value is dropped as if absent, so "FREQ=" ends in the error for a
        // missing FREQ.
        if (equals == std::string_view::npos || equals + 1 == part.size()) continue;
        // A repeated key overwrites the earlier one, so the last value counts. "=freq=weekly" is
        // stored as FREQ with WEEKLY.
        parts[upper(part.substr(key_start, equals - key_start))] = upper(part.substr(equals + 1));
    }
    auto value_of = [&](const char* key) -> const std::string* {
        auto it = parts.find(key);
        return it == parts.end() ? nullptr : &it->second;
    };

    const std::string* freq = value_of("FREQ");
    if (freq == nullptr) return fail(errors::kRRuleFreqRequired);
    const std::optional<Frequency> frequency = frequency_of(*freq);
    if (!frequency) return fail(errors::kRRuleFrequencyNotSupported);
    RecurrenceRule rule;
    rule.frequency = *frequency;

    const std::string* interval = value_of("INTERVAL");
    const int64_t every = interval != nullptr ? parse_decimal(*interval).value_or(1) : 1;
    // An interval that is missing, not a number or below 2 becomes 1.
    rule.interval = every < 2 ? 1 : every;

    if (const std::string* days = value_of("BYDAY")) {
        for (std::string_view token : split_non_empty(*days, ',')) {
            // An ordinal in front ("2MO") is not a plain day and the token is skipped.
            for (size_t i = 0; i < kDayCodes.size(); ++i) {
                // The table starts at Sunday and store days count from 1, hence i + 1: "MO" at
                // index 1 becomes day 2.
                if (token == kDayCodes[i]) rule.days_of_week.push_back(DayOfWeek{static_cast<int64_t>(i + 1), 0});
            }
        }
    }
    if (const std::string* month_days = value_of("BYMONTHDAY")) {
        for (std::string_view token : split_non_empty(*month_days, ',')) {
            if (auto day = parse_decimal(token)) rule.days_of_month.push_back(*day);
        }
    }
    rule.end = build_recurrence_end(value_of("COUNT"), value_of("UNTIL"));
    return rule;
}

// Accepts two forms, "20250131" and "20250131T235959Z", and returns seconds since the epoch in
// UTC. A date alone means midnight at the start of that day.
std::optional<double> parse_rrule_until(std::string_view text) {
    // The length is tested first so that positions 8 and 15 are read only when they exist.
    const bool with_time = text.size() == 16 && text[8] == 'T' && text[15] == 'Z';
    if (!with_time && text.size() != 8) return std::nullopt;
    const auto year = fixed_digits(text, 0, 4);
    const auto month = fixed_digits(text, 4, 2);
    const auto day = fixed_digits(text, 6, 2);
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // The digits can still name a day that does not exist; "20250230" is refused here.
    if (!date.ok()) return std::nullopt;
    uint32_t seconds_of_day = 0;
    if (with_time) {
        const auto hour = fixed_digits(text, 9, 2);
        const auto minute = fixed_digits(text, 11, 2);
        const auto second = fixed_digits(text, 13, 2);
        // Seconds stop at 59, so a leap second written as 60 is refused.
        if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
        seconds_of_day = *hour * 3600 + *minute * 60 + *second;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // "19700102T010203Z" is day 1 plus 3723 seconds, giving 90123. Dates before 1970 have a
    // negative day count and come out negative.
    return static_cast<double>(days) * 86400.0 + seconds_of_day;
}

}  // namespace norvex::agenda
