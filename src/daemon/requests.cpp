/*
 * Takes one request from a connection and writes its reply. The text from read_request_text is
 * decoded, and Answer then runs the handler for the message's type. A search may write many reply
 * lines, the other handlers write one each. The handlers keep nothing between requests; what they
 * share comes in through the context.
 */
#include "daemon/requests.hpp"

#include <variant>

#include "base/unicode.hpp"
#include "daemon/refresh.hpp"
#include "daemon/search.hpp"
#include "daemon/status_snapshot.hpp"
#include "protocol/ipc.hpp"

namespace norvex {
namespace {

// std::visit picks the overload for the decoded message, so a new request kind needs one here to
// compile.
struct Answer {
    const DaemonContext& context;
    ClientConnection& connection;

    void operator()(const Request::Status&) const {
        Response::Status sums;
        {
            ReadGuard snapshot(context.state->snapshot);
            if (snapshot.poisoned()) {
                // Let go before the write, so a client slow to read cannot hold up writers waiting
                // for the lock.
                snapshot.release();
                write_reply(connection, Response::Err{std::string(kSnapshotPoisoned)});
                return;
            }
            for (const SnapshotVolume& volume : snapshot->volumes) {
                sums.total += volume.database->total_count();
                sums.files += volume.database->file_count();
                sums.dirs += volume.database->dir_count();
                // Times add up over the volumes: 1.5 and 2.0 seconds are reported as 3.5.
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
        // The reply goes first because the process may end once the accept loop returns, even
        // while this thread still runs. The flag is set before the wake, so the woken loop already
        // finds it.
        write_reply(connection, Response::Ok{});
        context.stop_flag->store(true);
        context.wake_accept_loop();
    }

    void operator()(const Request::Search& request) const { answer_search(*context.state, request, connection); }
};

}  // namespace

bool is_blank_line(std::string_view line) {
    size_t pos = 0;
    while (pos < line.size())
        if (!unicode::is_white_space(unicode::decode_next(line, pos))) return false;
    return true;
}

std::optional<std::string> read_request_text(ClientConnection& connection) {
    for (;;) {
        std::optional<std::string> line = connection.read_line();
        // Tested before blankness, so a line of invalid UTF-8 ends the connection without a reply.
        if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
        // The rest go after the blank test: "STOP\r\r" becomes "STOP".
        if (line->ends_with('\r')) line->pop_back();
        if (is_blank_line(*line)) continue;
        while (line->ends_with('\r')) line->pop_back();
        return line;
    }
}

void handle_client_request(const DaemonContext& context, ClientConnection& connection) {
    const std::optional<std::string> text = read_request_text(connection);
    if (!text) return;
    Result<Request> request = Request::decode(*text);
    if (!request) {
        write_reply(connection, Response::Err{request.error()});
        return;
    }
    std::visit(Answer{context, connection}, request->message);
}

}  // namespace norvex
