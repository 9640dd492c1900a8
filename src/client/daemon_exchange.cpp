/*
 * Sends one encoded request and sorts the decoded reply lines into a SearchReply. Nothing is kept
 * between calls.
 */
#include "client/daemon_exchange.hpp"

namespace norvex::daemon_client {

std::optional<std::vector<std::string>> exchange(const Request& request, const transport::Limits& limits) {
    return transport::pipe_roundtrip(request.encode(), limits);
}

// Only the presence of a reply counts, not its content, so an empty list of lines still means yes.
bool daemon_answers() { return exchange(Request{Request::Status{}}, transport::kInteractive).has_value(); }

SearchReply read_search_reply(std::span<const std::string> lines) {
    SearchReply reply;
    for (const std::string& line : lines) {
        auto response = Response::decode(line);
        // An undecodable line is dropped without ending the loop, so the results after it still
        // arrive.
        if (!response) continue;
        if (auto* result = std::get_if<Response::Result>(&response->message)) {
            reply.paths.push_back(std::move(result->path));
        } else if (const auto* done = std::get_if<Response::Done>(&response->message)) {
            // A later line of this kind overwrites the numbers of an earlier one.
            reply.total_found = done->total_found;
            reply.elapsed_ms = done->elapsed_ms;
        } else if (auto* err = std::get_if<Response::Err>(&response->message)) {
            reply.errors.push_back(std::move(err->message));
        }
    }
    return reply;
}

}  // namespace norvex::daemon_client
