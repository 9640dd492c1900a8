/*
 * Carries one invocation from its argument list to an exit status and output text: parse, open the
 * store, settle access, run one command. A failing stage ends the run, so later code leans on
 * earlier checks; the snapshot branch, for example, dereferences range values that parse_arguments
 * has already required. A denied permission is an ordinary result on standard output with status
 * 0, while failures become an error object with status 3.
 */
#include "agenda-courier/courier.hpp"

#include <array>

#include "agenda-courier/access.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "agenda-courier/courier_errors.hpp"
#include "agenda-courier/event_changes.hpp"
#include "agenda-courier/event_encoding.hpp"
#include "agenda-courier/payload.hpp"
#include "sys/files.hpp"
#include "agenda-courier/text_rules.hpp"

namespace norvex::agenda {

namespace {

constexpr int kExitFailure = 3;

Error fail(std::string_view code) { return make_error(std::string(code)); }

// The value after the first occurrence of name; nothing when name is absent or the last argument.
std::optional<std::string_view> option_value(std::span<const std::string> args, std::string_view name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        // A name at the end of the list has no value and counts as absent, which also keeps the
        // index below inside the list.
        if (i + 1 == args.size()) return std::nullopt;
        return args[i + 1];
    }
    return std::nullopt;
}

std::optional<HelperCommand> command_named(std::string_view text) {
    if (text == "snapshot") return HelperCommand::snapshot;
    if (text == "save-event") return HelperCommand::save_event;
    if (text == "delete-event") return HelperCommand::delete_event;
    return std::nullopt;
}

RunOutput failed(const std::string& description) { return RunOutput{kExitFailure, {}, error_object(description)}; }

// The encoder's own error is replaced by one fixed code, so the host sees the same text for each
// encoding failure.
RunOutput written(Result<std::string> encoded) {
    if (!encoded) return failed(std::string(errors::kPayloadEncodingFailed));
    return RunOutput{0, std::move(encoded).value(), {}};
}

// The denial takes the shape of the command's normal answer, so the host can decode it the same
// way and look at the permission state.
RunOutput denial(HelperCommand command, const std::string& message) {
    if (command == HelperCommand::snapshot) return written(encode_snapshot(SnapshotPayload{std::string(kPermissionDenied), message, {}}));
    return written(encode_action(ActionPayload{std::string(kPermissionDenied), message, std::nullopt, std::nullopt}));
}

// Shares the file handling between the two decoders and returns whatever Result type the decoder
// has. The text is freed on return, so a decoder must give back values that own their data, not
// views into it.
template <class Decode>
auto read_request(const ParsedArguments& parsed, Decode decode) -> decltype(decode(std::string_view())) {
    if (!parsed.payload_file) return fail(errors::kPayloadFileRequired);
    auto text = read_payload_file(*parsed.payload_file);
    if (!text) return std::move(text).take_error();
    return decode(*text);
}

// Call only after access is granted and with arguments from parse_arguments. What is not snapshot
// or save_event is handled as a delete.
RunOutput handle_granted_command(CalendarStore& store, const ParsedArguments& parsed) {
    if (parsed.command == HelperCommand::snapshot) {
        SnapshotPayload payload{std::string(kPermissionGranted), std::nullopt,
                                fetch_events(store, *parsed.range_start_ms, *parsed.range_end_ms)};
        return written(encode_snapshot(payload));
    }
    if (parsed.command == HelperCommand::save_event) {
        auto request = read_request(parsed, decode_save_request);
        if (!request) return failed(request.error());
        auto saved = save_event(store, *request);
        if (!saved) return failed(saved.error());
        return written(encode_action(ActionPayload{std::string(kPermissionGranted), std::nullopt, encode_event(*saved), std::nullopt}));
    }
    auto request = read_request(parsed, decode_delete_request);
    if (!request) return failed(request.error());
    auto deleted = delete_event(store, request->event_id);
    if (!deleted) return failed(deleted.error());
    // Echoes the identifier as decoded from the request; the trimming in delete_event applies to
    // the lookup only.
    return written(encode_action(ActionPayload{std::string(kPermissionGranted), std::nullopt, std::nullopt, request->event_id}));
}

}  // namespace

Result<ParsedArguments> parse_arguments(std::span<const std::string> args) {
    ParsedArguments parsed;
    const std::optional<std::string_view> command_text = option_value(args, "--command");
    // Without --command, or with nothing after it, the command is snapshot. An empty value is
    // different: it matches no name and is refused.
    const std::optional<HelperCommand> command = command_named(command_text.value_or("snapshot"));
    if (!command) return fail(errors::kInvalidCommand);
    parsed.command = *command;

    // The commands that change events take their input from the payload file; range options given
    // with them are ignored and the range fields stay empty.
    if (parsed.command != HelperCommand::snapshot) {
        const std::optional<std::string_view> path = option_value(args, "--payload-file");
        if (!path || path->empty()) return fail(errors::kPayloadFileRequired);
        parsed.payload_file = std::string(*path);
        return parsed;
    }
    const std::optional<std::string_view> start = option_value(args, "--range-start-ms");
    const std::optional<std::string_view> end = option_value(args, "--range-end-ms");
    parsed.range_start_ms = start ? parse_decimal(*start) : std::nullopt;
    parsed.range_end_ms = end ? parse_decimal(*end) : std::nullopt;
    // The presence checks come first so that the comparison never dereferences an empty value. An
    // empty range is accepted: 1000 to 1000 passes, 1000 to 999 fails.
    if (!parsed.range_start_ms || !parsed.range_end_ms || *parsed.range_end_ms < *parsed.range_start_ms) {
        return fail(errors::kInvalidArguments);
    }
    return parsed;
}

Result<std::string> read_payload_file(const std::string& path) {
    auto file = sys::File::open_read(path);
    if (!file) return make_error(json::step_error(kReadPayloadFailed, file.error()));
    std::string bytes;
    std::array<char, 65536> buffer;
    for (;;) {
        auto n = file->read_some(buffer);
        if (!n) return make_error(json::step_error(kReadPayloadFailed, n.error()));
        // Zero bytes read means end of file, so an empty file yields an empty string here and is
        // left to the decoder.
        if (*n == 0) return bytes;
        // Checked before the append, so the collected text never exceeds the limit: a file of
        // exactly 16777216 bytes passes, one byte more fails.
        if (bytes.size() + *n > kMaxPayloadBytes) {
            return make_error(json::step_error(kReadPayloadFailed, "文件超过 16 MiB 上限"));
        }
        bytes.append(buffer.data(), *n);
    }
}

std::string error_object(const std::string& description) {
    // Texts that carry input bytes (a parser's "last read") may hold invalid UTF-8; replaced, the error
    // object can always be written.
    const ActionPayload payload{std::string(kPermissionUnknown), unicode::sanitize_utf8(description), std::nullopt, std::nullopt};
    return encode_action(payload).value();
}

RunOutput run_courier(std::span<const std::string> args, const StoreOpener& open_store,
                      std::chrono::milliseconds access_timeout) {
    auto parsed = parse_arguments(args);
    if (!parsed) return failed(parsed.error());
    auto store = open_store();
    if (!store) return failed(store.error());
    auto access = resolve_access(**store, access_timeout);
    if (!access) return failed(access.error());
    if (!access->granted()) return denial(parsed->command, *access->denial);
    return handle_granted_command(**store, *parsed);
}

}  // namespace norvex::agenda
