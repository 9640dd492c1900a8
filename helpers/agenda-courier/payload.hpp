// The JSON documents agenda-courier exchanges with the host: the request files of "save-event" and
// "delete-event" (read), and the result and error objects (written). Keys are written in the order the
// fields are declared here; an optional field without value is left out, and when read a missing key and
// null both mean no value. Unknown keys are ignored when reading. Times are Unix milliseconds.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvex::agenda {

struct GeoPointPayload {
    double latitude = 0;
    double longitude = 0;
};

struct StructuredLocationPayload {
    std::optional<std::string> title;
    std::optional<double> radius_meters;
    std::optional<GeoPointPayload> geo;
};

struct AlarmPayload {
    std::optional<std::string> action;
    std::optional<double> trigger_minutes_before;
    std::optional<int64_t> absolute_trigger_at;
    std::optional<std::string> description;
};

struct EventPayload {
    std::string id;
    std::optional<std::string> calendar_id;
    std::string calendar_title;
    std::optional<std::string> series_id;
    std::string title;
    int64_t start_at = 0;
    int64_t end_at = 0;
    std::optional<std::string> timezone;
    bool is_all_day = false;
    std::optional<std::string> description;
    std::optional<std::string> comment;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> source_url;
    std::optional<std::string> status;
    std::optional<std::string> visibility;
    std::optional<std::string> transparency;
    std::optional<std::string> availability;
    std::optional<StructuredLocationPayload> structured_location;
    std::optional<GeoPointPayload> geo;
    std::vector<AlarmPayload> alarms;
    std::optional<std::string> recurrence_rule;
};

inline constexpr std::string_view kPermissionGranted = "granted";
inline constexpr std::string_view kPermissionDenied = "denied";
inline constexpr std::string_view kPermissionUnknown = "unknown";

struct SnapshotPayload {
    std::string permission_state;
    std::optional<std::string> error_message;
    std::vector<EventPayload> events;
};

// The result of "save-event" and "delete-event", a denial of either, and the error object of every command.
struct ActionPayload {
    std::string permission_state;
    std::optional<std::string> error_message;
    std::optional<EventPayload> event;
    std::optional<std::string> deleted_event_id;
};

struct SaveEventRequest {
    std::optional<std::string> event_id;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    bool is_all_day = false;
    int64_t start_at = 0;
    int64_t end_at = 0;
    std::optional<std::string> timezone;
    std::vector<AlarmPayload> alarms;
    std::optional<std::string> recurrence_rule;
};

struct DeleteEventRequest {
    std::string event_id;
};

// Compact JSON. Fails only on a text that is not valid UTF-8.
Result<std::string> encode_snapshot(const SnapshotPayload& payload);
Result<std::string> encode_action(const ActionPayload& payload);

// Decode the whole content of a request file; errors are "解析 JSON 失败: " and the reader's cause.
Result<SaveEventRequest> decode_save_request(std::string_view text);
Result<DeleteEventRequest> decode_delete_request(std::string_view text);

}  // namespace norvex::agenda
