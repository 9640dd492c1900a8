/*
 * Keeps a calendar store in one JSON file, with the whole state in memory. read_store_file builds
 * the state, the constructor takes it over, and queries are answered from state_ without touching
 * the file again. Each change copies the event list, edits the copy and hands it to commit, which
 * writes the file first and replaces state_ only on success. The read and write halves mirror each
 * other key by key, so a new field needs both. The access answer comes from a separate thread that
 * works on copies; no method takes a lock.
 */
#include "agenda-courier/file_calendar_store.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "base/json.hpp"
#include "agenda-courier/json_fields.hpp"
#include "sys/files.hpp"
#include "sys/json_file.hpp"
#include "sys/process.hpp"
#include "agenda-courier/uuid.hpp"

namespace norvex::agenda {

namespace {

using json::Document;
using json::UnknownKeys;

// ---- reading ----

Result<Coordinate> read_coordinate(const json::Value& value) {
    // The names passed to Fields must cover each key read below and each key the writing half
    // emits. Unknown keys are refused, so a key that is written but not listed here would make a
    // saved file unreadable. The same holds for the other readers.
    static constexpr std::array<std::string_view, 2> kNames{"latitude", "longitude"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    Coordinate coordinate;
    coordinate.latitude = fields.required("latitude", read_number);
    coordinate.longitude = fields.required("longitude", read_number);
    return fields.finish(coordinate);
}

Result<StructuredLocation> read_structured_location(const json::Value& value) {
    static constexpr std::array<std::string_view, 3> kNames{"title", "radius", "geo"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    StructuredLocation place;
    place.title = fields.optional("title", read_text);
    // A missing radius and a radius of 0 become the same value; the writer then stores 0
    // explicitly.
    place.radius = fields.optional("radius", read_number).value_or(0.0);
    place.geo = fields.optional("geo", read_coordinate);
    return fields.finish(std::move(place));
}

Result<Alarm> read_alarm(const json::Value& value) {
    static constexpr std::array<std::string_view, 2> kNames{"relativeOffset", "absoluteDate"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    Alarm alarm;
    // An alarm with neither key is accepted and fires at the start, offset 0.
    alarm.relative_offset = fields.optional("relativeOffset", read_number).value_or(0.0);
    alarm.absolute_date = fields.optional("absoluteDate", read_number);
    return fields.finish(alarm);
}

Result<DayOfWeek> read_day_of_week(const json::Value& value) {
    static constexpr std::array<std::string_view, 2> kNames{"day", "weekNumber"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    DayOfWeek day;
    day.day = fields.required("day", read_i64);
    day.week_number = fields.optional("weekNumber", read_i64).value_or(0);
    return fields.finish(day);
}

Result<RecurrenceEnd> read_recurrence_end(const json::Value& value) {
    static constexpr std::array<std::string_view, 2> kNames{"occurrenceCount", "endDate"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    RecurrenceEnd end;
    // Unsigned, with 0 standing for no count: the encoder then falls back on the end date.
    end.occurrence_count = fields.optional("occurrenceCount", read_integer<uint64_t>).value_or(0);
    end.end_date = fields.optional("endDate", read_number);
    return fields.finish(end);
}

Result<RecurrenceRule> read_recurrence_rule(const json::Value& value) {
    static constexpr std::array<std::string_view, 9> kNames{"frequency",   "interval",   "daysOfWeek",
                                                           "daysOfMonth", "monthsOfYear", "weeksOfYear",
                                                           "daysOfYear",  "setPositions", "end"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    // One reader shared by the five plain number lists. It checks no ranges, so a month of 13 is
    // kept as it stands.
    const auto numbers = list_of(read_i64);
    RecurrenceRule rule;
    rule.frequency = fields.required("frequency", read_i64);
    // Without the key a rule repeats at every step of its frequency. A missing list and an empty
    // one are the same to the rest of the code.
    rule.interval = fields.optional("interval", read_i64).value_or(1);
    rule.days_of_week = fields.optional("daysOfWeek", list_of(read_day_of_week)).value_or(std::vector<DayOfWeek>{});
    rule.days_of_month = fields.optional("daysOfMonth", numbers).value_or(std::vector<int64_t>{});
    rule.months_of_year = fields.optional("monthsOfYear", numbers).value_or(std::vector<int64_t>{});
    rule.weeks_of_year = fields.optional("weeksOfYear", numbers).value_or(std::vector<int64_t>{});
    rule.days_of_year = fields.optional("daysOfYear", numbers).value_or(std::vector<int64_t>{});
    rule.set_positions = fields.optional("setPositions", numbers).value_or(std::vector<int64_t>{});
    rule.end = fields.optional("end", read_recurrence_end);
    return fields.finish(std::move(rule));
}

Result<CalendarSource> read_source(const json::Value& value) {
    static constexpr std::array<std::string_view, 2> kNames{"title", "type"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    CalendarSource source;
    source.title = fields.required("title", read_text);
    source.type = fields.required("type", read_i64);
    return fields.finish(std::move(source));
}

Result<Calendar> read_calendar(const json::Value& value) {
    static constexpr std::array<std::string_view, 5> kNames{"id", "title", "type", "source",
                                                           "allowsContentModifications"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    Calendar calendar;
    calendar.id = fields.required("id", read_text);
    calendar.title = fields.required("title", read_text);
    calendar.type = fields.optional("type", read_i64).value_or(0);
    calendar.source = fields.optional("source", read_source);
    // Calendars are writable unless the file says otherwise.
    calendar.allows_content_modifications = fields.optional("allowsContentModifications", read_boolean).value_or(true);
    return fields.finish(std::move(calendar));
}

// An event as stored: its calendar is named by id and resolved once all calendars are read.
struct StoredEvent {
    // Its calendar member stays unset until read_state fills it from calendar_id.
    Event event;
    std::string calendar_id;
};

Result<StoredEvent> read_event(const json::Value& value) {
    // The size is fixed by hand: raise it together with the list when adding a key.
    static constexpr std::array<std::string_view, 16> kNames{
        "id",       "externalId", "calendarId", "title",  "start",        "end",                "timeZone", "allDay",
        "notes",    "location",   "url",        "status", "availability", "structuredLocation", "alarms",   "recurrenceRules"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    StoredEvent stored;
    Event& event = stored.event;
    event.id = fields.required("id", read_text);
    event.external_id = fields.optional("externalId", read_text);
    stored.calendar_id = fields.required("calendarId", read_text);
    event.title = fields.optional("title", read_text);
    event.start = fields.required("start", read_number);
    event.end = fields.required("end", read_number);
    event.time_zone = fields.optional("timeZone", read_text);
    event.all_day = fields.optional("allDay", read_boolean).value_or(false);
    event.notes = fields.optional("notes", read_text);
    event.location = fields.optional("location", read_text);
    event.url = fields.optional("url", read_text);
    // Status and availability are taken as plain integers without a range check, so code that
    // reads them has to cope with unlisted values.
    event.status = fields.optional("status", read_i64).value_or(kStatusNone);
    event.availability = fields.optional("availability", read_i64).value_or(kAvailabilityNotSupported);
    event.structured_location = fields.optional("structuredLocation", read_structured_location);
    event.alarms = fields.optional("alarms", list_of(read_alarm)).value_or(std::vector<Alarm>{});
    event.recurrence_rules =
        fields.optional("recurrenceRules", list_of(read_recurrence_rule)).value_or(std::vector<RecurrenceRule>{});
    return fields.finish(std::move(stored));
}

// Two layers: the Result tells whether the text was understood, the optional inside whether an
// answer will come. "never" is therefore a success holding nothing, while an unknown word is an
// error.
Result<std::optional<AccessAnswer>> read_access_answer(const json::Value& value) {
    auto text = read_text(value);
    if (!text) return std::move(text).take_error();
    if (*text == "grant") return std::optional<AccessAnswer>(AccessAnswer{true, std::nullopt});
    if (*text == "refuse") return std::optional<AccessAnswer>(AccessAnswer{false, std::nullopt});
    // The file stores just the word; the description is a constant, so writing "error" back loses
    // nothing.
    if (*text == "error") return std::optional<AccessAnswer>(AccessAnswer{false, std::string(kAccessErrorDescription)});
    if (*text == "never") return std::optional<AccessAnswer>();
    return make_error("unknown access answer `" + *text + "`");
}

Result<StoreState> read_state(const json::Value& value) {
    static constexpr std::array<std::string_view, 7> kNames{"authorizationStatus", "osMajorVersion", "accessAnswer",
                                                           "accessAnswerDelayMs", "defaultCalendarId", "calendars",
                                                           "events"};
    Fields fields(value, kNames, UnknownKeys::refuse);
    StoreState state;
    // Without a status in the file, access counts as denied.
    state.authorization_status = fields.optional("authorizationStatus", read_i64).value_or(kDenied);
    state.os_major_version = fields.optional("osMajorVersion", read_integer<uint32_t>).value_or(14);
    // A missing key has the same effect as "never": a request gets no answer.
    state.access_answer = fields.optional("accessAnswer", read_access_answer).value_or(std::nullopt);
    state.access_answer_delay_ms = fields.optional("accessAnswerDelayMs", read_integer<uint32_t>).value_or(0);
    state.default_calendar_id = fields.optional("defaultCalendarId", read_text);
    state.calendars = fields.optional("calendars", list_of(read_calendar)).value_or(std::vector<Calendar>{});
    // Held apart from the state, because events can be completed only when the calendars are
    // known. The order of keys in the file therefore does not matter.
    auto stored = fields.optional("events", list_of(read_event)).value_or(std::vector<StoredEvent>{});
    auto result = fields.finish(std::move(state));
    // Field errors are returned before calendars are resolved; otherwise a broken calendar list
    // could show up as an event naming an unknown calendar.
    if (!result) return result;
    for (StoredEvent& item : stored) {
        // With a repeated calendar id the first entry is used.
        auto calendar = std::find_if(result->calendars.begin(), result->calendars.end(),
                                     [&](const Calendar& c) { return c.id == item.calendar_id; });
        if (calendar == result->calendars.end()) {
            return make_error("event `" + item.event.id + "` names unknown calendar `" + item.calendar_id + "`");
        }
        // The event receives its own copy of the calendar, while the writer stores the id alone.
        // Title, source and the rest come from the calendar list again on the next load.
        item.event.calendar = *calendar;
        result->events.push_back(std::move(item.event));
    }
    return result;
}

// ---- writing ----

void put_number(Document& object, const char* key, const std::optional<double>& number) {
    // An empty number leaves the key out, so it reads back as absent instead of as 0.
    if (number) object[key] = *number;
}

Document coordinate_object(const Coordinate& coordinate) {
    Document object = Document::object();
    object["latitude"] = coordinate.latitude;
    object["longitude"] = coordinate.longitude;
    return object;
}

// Writes the lists even when empty and the interval even when 1; the reader's defaults serve files
// that leave them out. The end appears only if the rule has one, since an end without a count or
// date is still distinct from none.
Document rule_object(const RecurrenceRule& rule) {
    Document object = Document::object();
    object["frequency"] = rule.frequency;
    object["interval"] = rule.interval;
    Document days = Document::array();
    for (const DayOfWeek& day : rule.days_of_week) days.push_back(Document{{"day", day.day}, {"weekNumber", day.week_number}});
    object["daysOfWeek"] = std::move(days);
    object["daysOfMonth"] = rule.days_of_month;
    object["monthsOfYear"] = rule.months_of_year;
    object["weeksOfYear"] = rule.weeks_of_year;
    object["daysOfYear"] = rule.days_of_year;
    object["setPositions"] = rule.set_positions;
    if (rule.end) {
        Document end = Document::object();
        end["occurrenceCount"] = rule.end->occurrence_count;
        put_number(end, "endDate", rule.end->end_date);
        object["end"] = std::move(end);
    }
    return object;
}

Document event_object(const Event& event) {
    Document object = Document::object();
    object["id"] = event.id;
    put_text(object, "externalId", event.external_id);
    // Must name a calendar in the state's list, or read_state will refuse the file on the next
    // load.
    object["calendarId"] = event.calendar.id;
    put_text(object, "title", event.title);
    object["start"] = event.start;
    object["end"] = event.end;
    put_text(object, "timeZone", event.time_zone);
    object["allDay"] = event.all_day;
    put_text(object, "notes", event.notes);
    put_text(object, "location", event.location);
    put_text(object, "url", event.url);
    object["status"] = event.status;
    object["availability"] = event.availability;
    if (event.structured_location) {
        Document place = Document::object();
        put_text(place, "title", event.structured_location->title);
        place["radius"] = event.structured_location->radius;
        if (event.structured_location->geo) place["geo"] = coordinate_object(*event.structured_location->geo);
        object["structuredLocation"] = std::move(place);
    }
    Document alarms = Document::array();
    for (const Alarm& alarm : event.alarms) {
        Document item = Document::object();
        item["relativeOffset"] = alarm.relative_offset;
        put_number(item, "absoluteDate", alarm.absolute_date);
        alarms.push_back(std::move(item));
    }
    object["alarms"] = std::move(alarms);
    Document rules = Document::array();
    for (const RecurrenceRule& rule : event.recurrence_rules) rules.push_back(rule_object(rule));
    object["recurrenceRules"] = std::move(rules);
    return object;
}

// The inverse of read_access_answer. The error is tested before the grant flag because an error
// answer also has granted set to false and would otherwise be written as "refuse".
std::string_view access_answer_text(const std::optional<AccessAnswer>& answer) {
    if (!answer) return "never";
    if (answer->error) return "error";
    return answer->granted ? "grant" : "refuse";
}

Document state_object(const StoreState& state) {
    Document object = Document::object();
    object["authorizationStatus"] = state.authorization_status;
    object["osMajorVersion"] = state.os_major_version;
    object["accessAnswer"] = access_answer_text(state.access_answer);
    object["accessAnswerDelayMs"] = state.access_answer_delay_ms;
    put_text(object, "defaultCalendarId", state.default_calendar_id);
    Document calendars = Document::array();
    for (const Calendar& calendar : state.calendars) {
        Document item = Document::object();
        item["id"] = calendar.id;
        item["title"] = calendar.title;
        item["type"] = calendar.type;
        if (calendar.source) item["source"] = Document{{"title", calendar.source->title}, {"type", calendar.source->type}};
        item["allowsContentModifications"] = calendar.allows_content_modifications;
        calendars.push_back(std::move(item));
    }
    object["calendars"] = std::move(calendars);
    Document events = Document::array();
    for (const Event& event : state.events) events.push_back(event_object(event));
    object["events"] = std::move(events);
    return object;
}

// Walks the document recursively. Strings, booleans, null and integers pass at once, an empty
// array or object passes too, and the first infinite or NaN number ends the search.
bool all_finite(const Document& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (!value.is_structured()) return true;
    return std::all_of(value.begin(), value.end(), [](const Document& item) { return all_finite(item); });
}

// Half-open at both ends: for a range of 100 to 200, an event from 50 to 100 and one from 200 to
// 250 are out, one from 199 to 300 is in.
bool overlaps(const Event& event, double start, double end) { return event.start < end && event.end > start; }

}  // namespace

Result<StoreState> read_store_file(const std::string& path) { return json::read_json(path, read_state); }

Result<void> write_store_file(const std::string& path, const StoreState& state) {
    // The document is built and checked before any file is touched, so a refused state leaves
    // nothing on disk.
    const Document document = state_object(state);
    // JSON has no infinite numbers: written as null, an offset would read back as another value.
    if (!all_finite(document)) return make_error(json::step_error(kSaveFailed, "a number is not finite"));
    // Placed beside the target so that the rename stays within one directory. The process id keeps
    // two processes from writing to the same temporary file. Until the rename, the file at path is
    // not touched.
    const std::string temporary = path + "." + std::to_string(sys::current_process_id()) + ".tmp";
    auto written = json::write_json_synced(temporary, document);
    if (!written) return make_error(json::step_error(kSaveFailed, written.error()));
    auto published = sys::publish_rename(temporary, path);
    // Removing the temporary file is best effort: its result is dropped so that the caller sees
    // the rename error.
    if (!published) {
        (void)sys::remove_tree(temporary);
        return make_error(json::step_error(kSaveFailed, published.error()));
    }
    return {};
}

// Reads nothing itself: the path is where commit writes, and the state is taken as already loaded.
FileCalendarStore::FileCalendarStore(StoreState state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

// Destroying a joinable std::thread ends the program, so the answer is awaited here. This can
// block for the whole configured delay plus the callback. The callback must not destroy the store,
// since the thread would then join itself.
FileCalendarStore::~FileCalendarStore() {
    if (answer_thread_.joinable()) answer_thread_.join();
}

int64_t FileCalendarStore::authorization_status() { return state_.authorization_status; }

uint32_t FileCalendarStore::os_major_version() { return state_.os_major_version; }

void FileCalendarStore::request_access(AccessKind, AccessCallback on_answer) {
    // A store answers one request at most: the thread stays joinable after it has finished, until
    // the destructor joins it. Later callbacks, and those of a store set to never answer, are
    // dropped without being called.
    if (!state_.access_answer || answer_thread_.joinable()) return;
    // Answer, delay and callback are captured by value, so the thread never reads state_ while a
    // commit replaces it. The callback runs on this thread, not on the caller's.
    answer_thread_ = std::thread([answer = *state_.access_answer, delay = state_.access_answer_delay_ms,
                                  on_answer = std::move(on_answer)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        on_answer(answer.granted, answer.error);
    });
}

// Returns copies in the order of the file; sorting is left to the caller.
std::vector<Event> FileCalendarStore::events_in_range(double start, double end) {
    std::vector<Event> events;
    for (const Event& event : state_.events) {
        if (overlaps(event, start, end)) events.push_back(event);
    }
    return events;
}

std::optional<Event> FileCalendarStore::event_with_id(std::string_view id) {
    auto it = std::find_if(state_.events.begin(), state_.events.end(), [&](const Event& e) { return e.id == id; });
    if (it == state_.events.end()) return std::nullopt;
    return *it;
}

// Not yet part of the state: it is stored, and receives its id, when save_event is called with it.
Event FileCalendarStore::new_event() { return Event{}; }

// The pointer leads into state_ and dies with the next successful commit, which replaces the whole
// state. Keep it no longer than one call, or copy the calendar as default_calendar does.
const Calendar* FileCalendarStore::find_calendar(std::string_view id) const {
    auto it = std::find_if(state_.calendars.begin(), state_.calendars.end(), [&](const Calendar& c) { return c.id == id; });
    return it == state_.calendars.end() ? nullptr : &*it;
}

std::optional<Calendar> FileCalendarStore::default_calendar() {
    if (!state_.default_calendar_id) return std::nullopt;
    const Calendar* calendar = find_calendar(*state_.default_calendar_id);
    // Loading does not check the default id against the list, so an id without a calendar is met
    // here and counts as no default.
    if (calendar == nullptr) return std::nullopt;
    return *calendar;
}

std::vector<Calendar> FileCalendarStore::calendars() { return state_.calendars; }

bool FileCalendarStore::knows_time_zone(std::string_view id) {
    icu::UnicodeString canonical;
    UBool is_system_id = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))),
                                  canonical, is_system_id, status);
    // Success alone is not enough: ICU also accepts custom offsets such as GMT+8 and returns a
    // normalised form, but flags them as not being system ids. Those are refused here.
    return U_SUCCESS(status) && is_system_id;
}

// The single route by which state_ changes. If the write fails, the copy is discarded and memory
// still matches the file as it was, so the caller can go on with the old events.
Result<void> FileCalendarStore::commit(std::vector<Event> events) {
    StoreState next = state_;
    next.events = std::move(events);
    auto written = write_store_file(path_, next);
    if (!written) return written;
    state_ = std::move(next);
    return {};
}

// Replaces the stored event with the same id or adds a new one, and returns the event as stored so
// that the caller learns a new id. The span is not used: one record is changed in either case.
Result<Event> FileCalendarStore::save_event(const Event& event, Span) {
    Event saved = event;
    std::vector<Event> events = state_.events;
    // The check for an empty id keeps a new event from matching a stored one whose id is empty as
    // well.
    auto it = std::find_if(events.begin(), events.end(), [&](const Event& e) { return !saved.id.empty() && e.id == saved.id; });
    if (it != events.end()) {
        *it = saved;
    } else {
        saved.id = random_uuid();
        // A new event starts a series of its own, with its id as the shared identifier.
        saved.external_id = saved.id;
        events.push_back(saved);
    }
    auto committed = commit(std::move(events));
    if (!committed) return std::move(committed).take_error();
    return saved;
}

Result<void> FileCalendarStore::remove_event(const Event& event, Span span) {
    // Works on a copy, as save_event does, so a failed commit removes nothing.
    std::vector<Event> events = state_.events;
    // The following occurrences of a series share its external identifier.
    std::erase_if(events, [&](const Event& e) {
        if (e.id == event.id) return true;
        // With events of one series starting at 100, 200 and 300, removing the second with
        // future_events drops 200 and 300 and keeps 100. Without an external identifier only the
        // id counts; otherwise two events that both lack one would compare equal.
        return span == Span::future_events && event.external_id && e.external_id == event.external_id &&
               e.start >= event.start;
    });
    return commit(std::move(events));
}

}  // namespace norvex::agenda
