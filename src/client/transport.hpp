// The transport to the search daemon: one request line per connection over the local stream of a
// daemon pipe name, reply lines read until the first terminal line or the end of the stream, within
// limits the caller sets for the whole exchange. Stateless; safe to call from several threads at once
// (each call has its own connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/reply_reader.hpp"

namespace norvex::transport {

// One reply holds at most the results asked for and a status document of at most 60 KiB: 64 MiB is
// some 400,000 result paths, beyond what any caller keeps, and still far from what would strain the
// host's memory when a peer floods it.
inline constexpr uint64_t kMaxReplyBytes = uint64_t{64} << 20;

// What one exchange may take. The deadline covers all of it (connecting, the request and every reply
// byte), so a peer that drips bytes cannot stretch it; at most max_results "RESULT " lines are kept (the
// rest are read and dropped up to the terminal line); more than max_reply_bytes received ends it.
struct Limits {
    std::chrono::milliseconds deadline;
    uint64_t max_reply_bytes = kMaxReplyBytes;
    uint64_t max_results = protocol::kAllResults;
};

// Calls made on the JavaScript thread give up on a slow daemon after this long.
inline constexpr Limits kInteractive{std::chrono::seconds(30)};
// A refresh may rebuild every volume before it answers; it runs on a worker thread.
inline constexpr Limits kRefresh{std::chrono::minutes(30)};

// Sends one encoded request line (ending in "\n") and returns the reply lines without their line ends.
// Nothing when the daemon cannot be reached: the stream cannot be made or connected, its owner is neither
// root nor our user, or writing the request fails. An empty list when the daemon closed without a line.
// A read error, the deadline, the byte bound, or a line that breaks the reply (protocol/reply_reader.hpp)
// ends the reply; the lines kept before it are returned.
std::optional<std::vector<std::string>> roundtrip(std::string_view pipe_name, std::string_view request,
                                                  const Limits& limits);

// roundtrip that says why the daemon could not be reached: the system's error text of the failed connect or
// request write, "<message> (os error N)". The callers above keep to their texts and do not show it.
Result<std::vector<std::string>> roundtrip_or_reason(std::string_view pipe_name, std::string_view request,
                                                     const Limits& limits);

// roundtrip with the daemon at its pipe name (protocol/daemon_paths.hpp), read from the environment on
// every call.
std::optional<std::vector<std::string>> pipe_roundtrip(std::string_view request, const Limits& limits);

// Why no daemon could be reached at its pipe name, when the reason is known: another user holds the
// name ("<path> 已被其他用户 (uid N) 占用"), so no daemon of ours can serve there; or the user's own
// directory (sys/user_directory.hpp), which every daemon needs, is another user's or a link
// (sys/private_dir.hpp's foreign_entry_text), so no daemon of ours can start. Nothing otherwise, and callers
// say that no daemon runs.
std::optional<std::string> daemon_name_taken_reason();

}  // namespace norvex::transport
