// A calendar store kept in one JSON file: the stand-in for the system store where there is none, and
// the store the tests script. Saves and removals rewrite the whole file atomically (temporary file,
// sync, rename, directory sync), so a crash leaves either the old or the new calendar.
//
// File layout (compact JSON; keys marked * are required, the rest default as shown):
//   authorizationStatus     integer, 2 (denied)
//   osMajorVersion          integer, 14
//   accessAnswer            "grant" | "refuse" | "error" | "never", "never"
//   accessAnswerDelayMs     integer, 0: how long after the request the answer comes
//   defaultCalendarId       text, none
//   calendars               [{id*, title*, type 0, source {title*, type*}, allowsContentModifications true}]
//   events                  [{id*, externalId, calendarId*, title, start*, end*, timeZone, allDay false,
//                             notes, location, url, status 0, availability -1,
//                             structuredLocation {title, radius 0, geo {latitude*, longitude*}},
//                             alarms [{relativeOffset 0, absoluteDate}],
//                             recurrenceRules [{frequency*, interval 1, daysOfWeek [{day*, weekNumber 0}],
//                                               daysOfMonth, monthsOfYear, weeksOfYear, daysOfYear,
//                                               setPositions, end {occurrenceCount 0, endDate}}]}]
// Dates are seconds since the Unix epoch (numbers). An event's calendarId must name a listed calendar.
// Unknown keys are refused, so that a misspelt key in a test's file fails instead of being ignored.
//
// Thread safety: one thread uses the store; the access answer runs on a thread of the store's own, which
// the destructor joins.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agenda-courier/calendar_store.hpp"

namespace norvex::agenda {

// The localized description of the answer "error" to an access request.
inline constexpr std::string_view kAccessErrorDescription = "无法访问日历数据库。";

// Step text of a failed write of the store file, followed by ": " and the cause.
inline constexpr std::string_view kSaveFailed = "保存日历数据失败";

struct AccessAnswer {
    bool granted = false;
    std::optional<std::string> error;
};

struct StoreState {
    int64_t authorization_status = kDenied;
    uint32_t os_major_version = 14;
    std::optional<AccessAnswer> access_answer;  // none: the request is never answered
    uint32_t access_answer_delay_ms = 0;
    std::optional<std::string> default_calendar_id;
    std::vector<Calendar> calendars;
    std::vector<Event> events;
};

Result<StoreState> read_store_file(const std::string& path);
Result<void> write_store_file(const std::string& path, const StoreState& state);

class FileCalendarStore final : public CalendarStore {
public:
    // path: where saves go; empty for a store that is never written (one that refuses access).
    FileCalendarStore(StoreState state, std::string path);
    ~FileCalendarStore() override;

    int64_t authorization_status() override;
    uint32_t os_major_version() override;
    void request_access(AccessKind kind, AccessCallback on_answer) override;
    std::vector<Event> events_in_range(double start, double end) override;
    std::optional<Event> event_with_id(std::string_view id) override;
    Event new_event() override;
    std::optional<Calendar> default_calendar() override;
    std::vector<Calendar> calendars() override;
    bool knows_time_zone(std::string_view id) override;
    Result<Event> save_event(const Event& event, Span span) override;
    Result<void> remove_event(const Event& event, Span span) override;

private:
    const Calendar* find_calendar(std::string_view id) const;
    Result<void> commit(std::vector<Event> events);

    StoreState state_;
    std::string path_;
    std::thread answer_thread_;
};

}  // namespace norvex::agenda
