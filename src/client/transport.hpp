// The transport to the search daemon: one request line per connection over the local stream of the
// daemon's pipe name, reply lines read until the first terminal line or the end of the stream.
// Stateless; safe to call from several threads at once (each call has its own connection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::transport {

// Calls made on the JavaScript thread give up on a silent daemon after this long.
inline constexpr std::chrono::milliseconds kInteractiveTimeout = std::chrono::seconds(30);
// A refresh may rebuild every volume before it answers; it runs on a worker thread.
inline constexpr std::chrono::milliseconds kRefreshTimeout = std::chrono::minutes(30);
// Sends one encoded request line (ending in "\n") and returns the reply lines without their line ends.
// Nothing when the daemon cannot be reached: the stream cannot be made or connected, its owner is neither
// root nor our user, or writing the request fails. An empty list when the daemon closed without a line.
// A read error, a time-out, or a line that breaks the reply (protocol/reply_reader.hpp) ends the reply;
// the lines before it are returned.
std::optional<std::vector<std::string>> roundtrip(std::string_view pipe_name, std::string_view request,
                                                  std::chrono::milliseconds timeout);

}  // namespace norvex::transport
