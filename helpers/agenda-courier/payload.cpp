/*
 * Turns event, alarm and result records into compact JSON, and request text back into records. On
 * the writing side encode_snapshot and encode_action share event_object, which builds the nested
 * objects for alarms and places. On the reading side the decode functions hand a record reader to
 * json::parse_record; the reader wraps the object in Fields, takes the values out one after
 * another and lets finish choose between the record and the first error. Nothing is kept between
 * calls.
 */
#include "agenda-courier/payload.hpp"

#include <array>

#include "base/json.hpp"
#include "agenda-courier/json_fields.hpp"

namespace norvex::agenda {

namespace {

using json::Document;

// Leaves the key out when there is no number. Through number_value 15.0 is written as 15, while
// 0.5 stays 0.5.
void put_number(Document& object, const char* key, const std::optional<double>& number) {
    if (number) object[key] = number_value(*number);
}

Document geo_object(const GeoPointPayload& geo) {
    Document object = Document::object();
    object["latitude"] = number_value(geo.latitude);
    object["longitude"] = number_value(geo.longitude);
    return object;
}

Document alarm_object(const AlarmPayload& alarm) {
    Document object = Document::object();
    put_text(object, "action", alarm.action);
    put_number(object, "triggerMinutesBefore", alarm.trigger_minutes_before);
    // Written directly as an integer, since number_value takes a double and could round values
    // above 2^53.
    if (alarm.absolute_trigger_at) object["absoluteTriggerAt"] = *alarm.absolute_trigger_at;
    put_text(object, "description", alarm.description);
    return object;
}

// The assignments follow the declaration order of EventPayload, which is the promised key order,
// so a new field belongs at the same place in both. Plain members are written even when empty or
// false, optional ones only when they hold a value.
Document event_object(const EventPayload& event) {
    Document object = Document::object();
    object["id"] = event.id;
    put_text(object, "calendarId", event.calendar_id);
    object["calendarTitle"] = event.calendar_title;
    put_text(object, "seriesId", event.series_id);
    object["title"] = event.title;
    object["startAt"] = event.start_at;
    object["endAt"] = event.end_at;
    put_text(object, "timezone", event.timezone);
    object["isAllDay"] = event.is_all_day;
    put_text(object, "description", event.description);
    put_text(object, "comment", event.comment);
    put_text(object, "location", event.location);
    put_text(object, "notes", event.notes);
    put_text(object, "sourceUrl", event.source_url);
    put_text(object, "status", event.status);
    put_text(object, "visibility", event.visibility);
    put_text(object, "transparency", event.transparency);
    put_text(object, "availability", event.availability);
    if (event.structured_location) {
        const StructuredLocationPayload& place = *event.structured_location;
        // A place without title, radius or point is still written, as an empty object, which keeps
        // it distinct from an event that has no structured location.
        Document location = Document::object();
        put_text(location, "title", place.title);
        put_number(location, "radiusMeters", place.radius_meters);
        if (place.geo) location["geo"] = geo_object(*place.geo);
        object["structuredLocation"] = std::move(location);
    }
    if (event.geo) object["geo"] = geo_object(*event.geo);
    // Starts as an array, so an event without alarms gets [] and not a missing key.
    Document alarms = Document::array();
    for (const AlarmPayload& alarm : event.alarms) alarms.push_back(alarm_object(alarm));
    object["alarms"] = std::move(alarms);
    put_text(object, "recurrenceRule", event.recurrence_rule);
    return object;
}

// No field is required, so {} reads as an alarm whose four optionals are all empty.
Result<AlarmPayload> read_alarm(const json::Value& value) {
    static constexpr std::array<std::string_view, 4> kNames{"action", "triggerMinutesBefore", "absoluteTriggerAt",
                                                           "description"};
    Fields fields(value, kNames, json::UnknownKeys::skip);
    AlarmPayload alarm;
    alarm.action = fields.optional("action", read_text);
    alarm.trigger_minutes_before = fields.optional("triggerMinutesBefore", read_number);
    alarm.absolute_trigger_at = fields.optional("absoluteTriggerAt", read_i64);
    alarm.description = fields.optional("description", read_text);
    return fields.finish(std::move(alarm));
}

// The calls to required and optional return plain values even after a failure, and the error waits
// in the reader until finish. The request must therefore not be used before finish has returned
// it.
Result<SaveEventRequest> read_save_request(const json::Value& value) {
    static constexpr std::array<std::string_view, 10> kNames{"eventId", "title",   "notes",    "location", "isAllDay",
                                                            "startAt", "endAt",   "timezone", "alarms",   "recurrenceRule"};
    Fields fields(value, kNames, json::UnknownKeys::skip);
    SaveEventRequest request;
    request.event_id = fields.optional("eventId", read_text);
    request.title = fields.required("title", read_text);
    request.notes = fields.optional("notes", read_text);
    request.location = fields.optional("location", read_text);
    request.is_all_day = fields.required("isAllDay", read_boolean);
    request.start_at = fields.required("startAt", read_i64);
    request.end_at = fields.required("endAt", read_i64);
    request.timezone = fields.optional("timezone", read_text);
    // An empty array is accepted, a missing key is not. One bad entry fails the whole request, and
    // list_of puts its index in front of the cause, [1] for the second alarm.
    request.alarms = fields.required("alarms", list_of(read_alarm));
    request.recurrence_rule = fields.optional("recurrenceRule", read_text);
    return fields.finish(std::move(request));
}

Result<DeleteEventRequest> read_delete_request(const json::Value& value) {
    static constexpr std::array<std::string_view, 1> kNames{"eventId"};
    Fields fields(value, kNames, json::UnknownKeys::skip);
    DeleteEventRequest request;
    request.event_id = fields.required("eventId", read_text);
    return fields.finish(std::move(request));
}

}  // namespace

// The events key is written even when the list is empty, so a snapshot that carries only an error
// message still has [] there.
Result<std::string> encode_snapshot(const SnapshotPayload& payload) {
    Document object = Document::object();
    object["permissionState"] = payload.permission_state;
    put_text(object, "errorMessage", payload.error_message);
    Document events = Document::array();
    for (const EventPayload& event : payload.events) events.push_back(event_object(event));
    object["events"] = std::move(events);
    return json::to_compact(object);
}

// One layout serves saves, deletions and errors: the optional parts appear only when set, so the
// keys present tell the results apart.
Result<std::string> encode_action(const ActionPayload& payload) {
    Document object = Document::object();
    object["permissionState"] = payload.permission_state;
    put_text(object, "errorMessage", payload.error_message);
    if (payload.event) object["event"] = event_object(*payload.event);
    put_text(object, "deletedEventId", payload.deleted_event_id);
    return json::to_compact(object);
}

Result<SaveEventRequest> decode_save_request(std::string_view text) {
    return json::parse_record(text, read_save_request);
}

Result<DeleteEventRequest> decode_delete_request(std::string_view text) {
    return json::parse_record(text, read_delete_request);
}

}  // namespace norvex::agenda
