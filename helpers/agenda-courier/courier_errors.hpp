// The errors agenda-courier detects itself. Each is its snake_case code, the only part the host sees
// (as "errorMessage"); command-line errors end the run before the calendar store is opened.
#pragma once

#include <string_view>

namespace norvex::agenda::errors {

// Command line.
inline constexpr std::string_view kInvalidCommand = "invalid_agenda_courier_command";
inline constexpr std::string_view kPayloadFileRequired = "agenda_courier_payload_file_required";
inline constexpr std::string_view kInvalidArguments = "invalid_agenda_courier_arguments";

// Everything else.
inline constexpr std::string_view kPermissionRequestTimeout = "system_calendar_permission_request_timeout";
inline constexpr std::string_view kPayloadEncodingFailed = "system_calendar_payload_encoding_failed";
inline constexpr std::string_view kEventIdRequired = "calendar_event_id_required";
inline constexpr std::string_view kEventNotFound = "system_calendar_event_not_found";
inline constexpr std::string_view kEventReadonly = "system_calendar_event_readonly";
inline constexpr std::string_view kWritableCalendarNotFound = "system_calendar_writable_calendar_not_found";
inline constexpr std::string_view kTitleRequired = "calendar_event_title_required";
inline constexpr std::string_view kEndAtInvalid = "calendar_event_end_at_invalid";
inline constexpr std::string_view kRRuleFreqRequired = "system_calendar_rrule_freq_required";
inline constexpr std::string_view kRRuleFrequencyNotSupported = "system_calendar_rrule_frequency_not_supported";

}  // namespace norvex::agenda::errors
