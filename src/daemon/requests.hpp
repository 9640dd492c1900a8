// One client connection's request: read, parsed and answered. A connection carries exactly one request;
// whatever follows its line is never read. Request errors are answered with one "ERR" line and are not
// logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/connection.hpp"
#include "daemon/state.hpp"

namespace norvex {

// What every connection thread is handed. wake_accept_loop lets "STOP" end the accept loop.
struct DaemonContext {
    std::shared_ptr<DaemonState> state;
    std::shared_ptr<StopFlag> stop_flag;
    std::function<void()> wake_accept_loop;
};

// Whether a line holds nothing but white space (carriage returns included): one that does is skipped
// before the request.
bool is_blank_line(std::string_view line);

// The first line that is not blank, as valid UTF-8 with the carriage returns at its end removed; nothing
// when the connection ends first or the line is not UTF-8.
std::optional<std::string> read_request_text(ClientConnection& connection);

// Reads, parses and answers the connection's one request.
void handle_client_request(const DaemonContext& context, ClientConnection& connection);

}  // namespace norvex
