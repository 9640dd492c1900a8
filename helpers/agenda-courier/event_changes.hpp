// Saving and deleting events: the checks in their fixed order, the choice of a writable calendar for a
// new event, alarms and the recurrence-rule subset read from RRULE text. Nothing reaches the store before
// every check has passed; each change is one save or remove with commit. Stateless; thread-safe as far
// as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agenda-courier/calendar_store.hpp"
#include "agenda-courier/payload.hpp"

namespace norvex::agenda {

// A calendar as the calendar choice sees it.
struct CalendarCandidate {
    std::string stable_id;
    std::string title;
    std::optional<std::string> source_title;
    std::optional<std::string> source_type;  // "local", "exchange", "calDAV", "mobileMe", "subscribed", "birthdays"
    bool allows_content_modifications = false;
    bool is_default = false;
};

Result<Event> save_event(CalendarStore& store, const SaveEventRequest& request);
Result<void> delete_event(CalendarStore& store, std::string_view event_id);

// The writable calendar a new event goes to: the smallest sort key among the writable calendars, the
// earlier one on equal keys; nothing when none is writable.
std::optional<Calendar> choose_writable_calendar(CalendarStore& store);

// "<source rank>|<default>|<title rank>|<source title>|<title>|<id>": iCloud first, then the default
// calendar, other calendars, and Exchange calendars last.
std::string calendar_selection_sort_key(const CalendarCandidate& candidate);
int32_t preferred_calendar_title_rank(std::string_view title);

// Alarms from their records (absolute time wins over minutes before); nothing when none results.
std::vector<Alarm> build_alarms(const std::vector<AlarmPayload>& alarms);

// The rule from RRULE text, or "system_calendar_rrule_freq_required" /
// "system_calendar_rrule_frequency_not_supported".
Result<RecurrenceRule> parse_recurrence_rule(std::string_view text);

// "yyyyMMdd'T'HHmmss'Z'" or "yyyyMMdd" (midnight), UTC, as seconds since the epoch.
std::optional<double> parse_rrule_until(std::string_view text);

}  // namespace norvex::agenda
