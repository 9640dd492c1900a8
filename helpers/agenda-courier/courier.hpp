// agenda-courier's run: the command line, the access decision, the one command, and what goes to
// standard output and standard error with which exit status. The run itself does no I/O on the standard
// streams; main writes what it returns. Called once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "agenda-courier/calendar_store.hpp"

namespace norvex::agenda {

enum class HelperCommand : uint8_t { snapshot, save_event, delete_event };

struct ParsedArguments {
    HelperCommand command = HelperCommand::snapshot;
    std::optional<int64_t> range_start_ms;
    std::optional<int64_t> range_end_ms;
    std::optional<std::string> payload_file;
};

// Options are looked up by name over the whole list (the program path included); a value is the argument
// right after the first occurrence, whatever it looks like.
Result<ParsedArguments> parse_arguments(std::span<const std::string> args);

// Largest payload file read; a larger one is refused before it is read.
inline constexpr uint64_t kMaxPayloadBytes = uint64_t{16} << 20;

// Step text of a payload file that cannot be read, followed by ": " and the cause.
inline constexpr std::string_view kReadPayloadFailed = "读取请求文件失败";

// The whole payload file, at most kMaxPayloadBytes.
Result<std::string> read_payload_file(const std::string& path);

struct RunOutput {
    int exit_status = 0;
    std::string standard_output;
    std::string standard_error;
};

using StoreOpener = std::function<Result<std::unique_ptr<CalendarStore>>()>;

// The whole run: 0 with the result or denial object for standard output, or 3 with the error object for
// standard error. The store is opened only once the command line is accepted.
RunOutput run_courier(std::span<const std::string> args, const StoreOpener& open_store,
                      std::chrono::milliseconds access_timeout);

// The error object for a failure: {"permissionState":"unknown","errorMessage":<description>}.
std::string error_object(const std::string& description);

}  // namespace norvex::agenda
