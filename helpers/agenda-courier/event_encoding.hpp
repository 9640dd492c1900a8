// The snapshot: the events of a time range in start order, and the conversion of one store event into
// the record the host reads (also used for the result of a save). Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agenda-courier/calendar_store.hpp"
#include "agenda-courier/payload.hpp"

namespace norvex::agenda {

// Seconds to whole milliseconds, truncated toward zero; dates beyond the signed 64-bit range saturate.
int64_t to_unix_ms(double seconds);

// The events overlapping the range, sorted by start; equal starts keep the store's order.
std::vector<EventPayload> fetch_events(CalendarStore& store, int64_t start_ms, int64_t end_ms);

EventPayload encode_event(const Event& event);

std::vector<AlarmPayload> encode_alarms(const std::vector<Alarm>& alarms);

// The value part of an RRULE ("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10"); nothing for a frequency
// outside the four known ones.
std::optional<std::string> encode_recurrence_rule(const RecurrenceRule& rule);

// "yyyyMMdd'T'HHmmss'Z'" in UTC, seconds truncated toward the past.
std::string format_rrule_until(double date);

}  // namespace norvex::agenda
