#include "daemon/requests.hpp"

#include <charconv>
#include <limits>
#include <variant>

#include "base/unicode.hpp"
#include "daemon/refresh.hpp"
#include "daemon/search.hpp"
#include "daemon/status_snapshot.hpp"

namespace norvex {
namespace {

constexpr std::string_view kStatusV2Prefix = "STATUS_V2 ";
constexpr std::string_view kSearchPrefix = "SEARCH ";

bool is_blank(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size())
        if (!unicode::is_white_space(unicode::decode_next(text, pos))) return false;
    return true;
}

// At most one leading '+', then one or more ASCII digits whose value fits T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<Request> parse_search(std::string_view rest) {
    const size_t first_space = rest.find(' ');
    const std::string_view drive = rest.substr(0, first_space);
    if (drive.empty()) return make_error("missing drive");
    if (first_space == std::string_view::npos) return make_error("missing max");
    rest.remove_prefix(first_space + 1);
    const size_t second_space = rest.find(' ');
    const auto limit = parse_unsigned<uint64_t>(rest.substr(0, second_space));
    if (!limit) return make_error("bad max");
    const std::string_view query = second_space == std::string_view::npos ? "" : rest.substr(second_space + 1);
    return Request{Request::Search{std::string(query), *limit, drive.front()}};
}

struct Answer {
    const DaemonContext& context;
    ClientConnection& connection;

    void operator()(const Request::Status&) const {
        Response::Status sums;
        {
            ReadGuard snapshot(context.state->snapshot);
            if (snapshot.poisoned()) {
                snapshot.release();
                write_reply(connection, Response::Err{std::string(kSnapshotPoisoned)});
                return;
            }
            for (const SnapshotVolume& volume : snapshot->volumes) {
                sums.total += volume.database->total_count();
                sums.files += volume.database->file_count();
                sums.dirs += volume.database->dir_count();
                sums.elapsed_secs += volume.database->elapsed_secs();
            }
        }
        write_reply(connection, sums);
    }

    void operator()(const Request::StatusV2& request) const {
        if (request.schema_version != 1) {
            write_reply(connection,
                        Response::Err{"不支持 STATUS_V2 schema version " + std::to_string(request.schema_version)});
            return;
        }
        auto status = build_status_snapshot(*context.state);
        if (!status) {
            write_reply(connection, Response::Err{status.error()});
            return;
        }
        write_reply(connection, Response::StatusV2{1, std::move(*status)});
    }

    void operator()(const Request::Refresh&) const {
        auto outcome = handle_refresh(*context.state);
        if (!outcome) {
            write_reply(connection, Response::Err{outcome.error()});
            return;
        }
        write_reply(connection, Response::Refreshed{outcome->refreshed, outcome->failed, outcome->elapsed_secs,
                                                    outcome->needs_elevation});
    }

    void operator()(const Request::Stop&) const {
        write_reply(connection, Response::Ok{});
        context.stop_flag->store(true);
        context.wake_accept_loop();
    }

    void operator()(const Request::Search& request) const { answer_search(*context.state, request, connection); }
};

}  // namespace

std::optional<std::string> read_request_text(ClientConnection& connection) {
    for (;;) {
        std::optional<std::string> line = connection.read_line();
        if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
        if (line->ends_with('\r')) line->pop_back();
        if (is_blank(*line)) continue;
        while (line->ends_with('\r')) line->pop_back();
        return line;
    }
}

Result<Request> parse_request(std::string_view text) {
    if (text == "STATUS") return Request{Request::Status{}};
    if (text.starts_with(kStatusV2Prefix)) {
        const auto version = parse_unsigned<uint32_t>(text.substr(kStatusV2Prefix.size()));
        if (!version) return make_error("bad STATUS_V2 schema version");
        return Request{Request::StatusV2{*version}};
    }
    if (text == "STOP") return Request{Request::Stop{}};
    if (text == "REFRESH") return Request{Request::Refresh{}};
    if (text.starts_with(kSearchPrefix)) return parse_search(text.substr(kSearchPrefix.size()));
    return make_error("unknown request: " + std::string(text));
}

void handle_client_request(const DaemonContext& context, ClientConnection& connection) {
    const std::optional<std::string> text = read_request_text(connection);
    if (!text) return;
    Result<Request> request = parse_request(*text);
    if (!request) {
        write_reply(connection, Response::Err{request.error()});
        return;
    }
    std::visit(Answer{context, connection}, request->message);
}

}  // namespace norvex
