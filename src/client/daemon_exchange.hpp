// One request to the search daemon and what its reply lines hold: the one reader of daemon replies, shared
// by the add-on and the quelmar-search command line, each of which sets its own limits for the exchange.
// Lines that do not decode are skipped by every reader here. Stateless; safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/transport.hpp"
#include "protocol/ipc.hpp"

namespace norvex::daemon_client {

// The reply lines to the request from the daemon at its pipe name; nothing when it cannot be reached
// (transport.hpp).
std::optional<std::vector<std::string>> exchange(const Request& request, const transport::Limits& limits);

// Whether a daemon listens: any answer to "STATUS", even an error line or none, says so.
bool daemon_answers();

// The first line that decodes to one of the kinds; replies of other kinds are skipped.
template <class... Kinds>
std::optional<Response> first_reply_of(std::span<const std::string> lines) {
    for (const std::string& line : lines) {
        auto response = Response::decode(line);
        if (response && (std::holds_alternative<Kinds>(response->message) || ...)) return std::move(*response);
    }
    return std::nullopt;
}

// What a search reply held: the "RESULT" paths and the "ERR" messages in arrival order, and the numbers of
// the last "DONE" line (0 without one). Other replies are ignored.
struct SearchReply {
    std::vector<std::string> paths;
    uint64_t total_found = 0;
    double elapsed_ms = 0.0;
    std::vector<std::string> errors;
};
SearchReply read_search_reply(std::span<const std::string> lines);

}  // namespace norvex::daemon_client
