// One admitted client connection as the request handler sees it: whole lines in, whole replies out. The
// server endpoint implements it over its socket or pipe; tests implement it in memory.
//
// Used by one thread at a time; the connection is closed by its owner after the handler returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/ipc.hpp"

namespace norvex {

class ClientConnection {
public:
    virtual ~ClientConnection() = default;
    // The next line's bytes without its line feed. Nothing when the read failed or timed out, when the
    // stream ended (also in the middle of a line), or when the line grew too long (the server's limit).
    virtual std::optional<std::string> read_line() = 0;
    // Writes all of bytes; false when the peer is gone, the write failed or the reply's one deadline (from
    // its first write) has passed.
    virtual bool write(std::string_view bytes) = 0;
};

// Encodes one reply and writes it; false when the write failed.
template <class Reply>
bool write_reply(ClientConnection& connection, Reply reply) {
    return connection.write(Response{std::move(reply)}.encode());
}

}  // namespace norvex
