// The calendar store as agenda-courier sees it: authorization, the access request, events of a range,
// lookup, the calendars, save and remove, and the time-zone database. Events and calendars are plain
// values copied out of the store; a changed event goes back through save_event. Dates are seconds since
// the Unix epoch as doubles, as the system store keeps them.
//
// Implementations: the file-backed store of file_calendar_store.hpp (every system but macOS, and the
// tests). The macOS build implements this interface over EventKit and provides open_system_calendar_store;
// that adapter is not part of this tree yet.
//
// Thread safety: one store is used from one thread, except that request_access calls its answer on a
// thread of the store's choosing, possibly after the caller has stopped waiting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvex::agenda {

// The store's authorization status values for events; a store may report others.
enum AuthorizationStatus : int64_t {
    kNotDetermined = 0,
    kRestricted = 1,
    kDenied = 2,
    kFullAccess = 3,
    kWriteOnly = 4,
};

enum EventStatus : int64_t { kStatusNone = 0, kConfirmed = 1, kTentative = 2, kCanceled = 3 };
enum EventAvailability : int64_t {
    kAvailabilityNotSupported = -1,
    kBusy = 0,
    kFree = 1,
    kAvailabilityTentative = 2,
    kUnavailable = 3,
};
enum CalendarType : int64_t { kSubscribedCalendar = 3 };
enum SourceType : int64_t { kLocal = 0, kExchange = 1, kCalDav = 2, kMobileMe = 3, kSubscribed = 4, kBirthdays = 5 };
enum Frequency : int64_t { kDaily = 0, kWeekly = 1, kMonthly = 2, kYearly = 3 };

struct CalendarSource {
    std::string title;
    int64_t type = kLocal;
};

struct Calendar {
    std::string id;
    std::string title;
    int64_t type = 0;
    std::optional<CalendarSource> source;
    bool allows_content_modifications = true;
};

struct Coordinate {
    double latitude = 0;
    double longitude = 0;
};

struct StructuredLocation {
    std::optional<std::string> title;
    double radius = 0;
    std::optional<Coordinate> geo;  // the geographic location; its coordinate may still be invalid
};

struct Alarm {
    double relative_offset = 0;  // seconds from the start; negative is before it
    std::optional<double> absolute_date;
};

struct DayOfWeek {
    int64_t day = 1;  // 1 Sunday ... 7 Saturday
    int64_t week_number = 0;
};

// The RRULE codes of days 1 to 7.
inline constexpr std::array<std::string_view, 7> kDayCodes{"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

struct RecurrenceEnd {
    uint64_t occurrence_count = 0;  // 0 when the end is a date
    std::optional<double> end_date;
};

struct RecurrenceRule {
    int64_t frequency = kDaily;
    int64_t interval = 1;
    std::vector<DayOfWeek> days_of_week;
    std::vector<int64_t> days_of_month;
    std::vector<int64_t> months_of_year;
    std::vector<int64_t> weeks_of_year;
    std::vector<int64_t> days_of_year;
    std::vector<int64_t> set_positions;
    std::optional<RecurrenceEnd> end;
};

struct Event {
    std::string id;  // empty until a new event is saved
    std::optional<std::string> external_id;
    Calendar calendar;
    std::optional<std::string> title;
    double start = 0;
    double end = 0;
    std::optional<std::string> time_zone;
    bool all_day = false;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    std::optional<std::string> url;
    int64_t status = kStatusNone;
    int64_t availability = kAvailabilityNotSupported;
    std::optional<StructuredLocation> structured_location;
    std::vector<Alarm> alarms;
    std::vector<RecurrenceRule> recurrence_rules;
};

// How far a save or remove reaches in a recurring series.
enum class Span : uint8_t { this_event, future_events };

enum class AccessKind : uint8_t {
    full,    // full access, asked for on macOS 14 and later
    events,  // the older event access
};

// The answer to an access request: granted or not, and the store's error if it reported one.
using AccessCallback = std::function<void(bool granted, std::optional<std::string> error)>;

// Errors of the store are texts: its localized description.
class CalendarStore {
public:
    virtual ~CalendarStore() = default;

    virtual int64_t authorization_status() = 0;
    virtual uint32_t os_major_version() = 0;

    // Asks for access; on_answer runs at most once, on another thread, at a time the store chooses.
    virtual void request_access(AccessKind kind, AccessCallback on_answer) = 0;

    // The events the store matches for the interval from start to end, in the store's own order.
    virtual std::vector<Event> events_in_range(double start, double end) = 0;
    virtual std::optional<Event> event_with_id(std::string_view id) = 0;

    // An event not yet in the store, without a calendar.
    virtual Event new_event() = 0;
    virtual std::optional<Calendar> default_calendar() = 0;
    virtual std::vector<Calendar> calendars() = 0;
    virtual bool knows_time_zone(std::string_view id) = 0;

    // Both commit at once. save_event returns the event as stored (a new one with its id).
    virtual Result<Event> save_event(const Event& event, Span span) = 0;
    virtual Result<void> remove_event(const Event& event, Span span) = 0;
};

// The store of the running system.
Result<std::unique_ptr<CalendarStore>> open_system_calendar_store();

}  // namespace norvex::agenda
