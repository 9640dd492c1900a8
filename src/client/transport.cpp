/*
 * Each exchange opens its own stream, writes the request, closes the sending side and then gathers
 * reply lines until the reader reports an end or a limit is hit. The outer functions only narrow
 * this: one drops the error text, the next fills in the daemon's pipe name. A failure before
 * reading is an error; once reading has begun, the lines gathered so far are the answer.
 */
#include "client/transport.hpp"

#include <array>

#include "protocol/daemon_paths.hpp"
#include "sys/local_socket.hpp"
#include "sys/private_dir.hpp"
#include "sys/user_directory.hpp"

namespace norvex::transport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 8 * 1024;

std::vector<std::string> read_reply_lines(sys::LocalStream& stream, const Limits& limits, Clock::time_point deadline) {
    std::vector<std::string> lines;
    protocol::ReplyLineReader reader(limits.max_results);
    std::array<char, kReadBuffer> buffer{};
    uint64_t received_bytes = 0;
    for (;;) {
        // Worked out again before each read: with 29.5 s of 30 s used, the next read gets 500 ms.
        // The cast drops fractions, so less than one millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !stream.set_timeout(left)) return lines;
        auto received = stream.read_some(buffer);
        if (!received) return lines;
        if (*received == 0) {
            reader.finish(lines);
            return lines;
        }
        received_bytes += *received;
        // The chunk that crosses the bound is dropped unparsed; a reply of exactly max_reply_bytes
        // still passes.
        if (received_bytes > limits.max_reply_bytes) return lines;
        if (reader.feed(std::string_view(buffer.data(), *received), lines) != protocol::ReplyLineReader::State::more) {
            return lines;
        }
    }
}

}  // namespace

Result<std::vector<std::string>> roundtrip_or_reason(std::string_view pipe_name, std::string_view request,
                                                     const Limits& limits) {
    // Fixed before connecting, so time spent there shortens the reading.
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    auto stream = sys::LocalStream::connect(pipe_name, limits.deadline);
    if (!stream) return make_error("connect: " + stream.error());
    if (auto written = stream->write_all(request); !written) return make_error("write: " + written.error());
    if (auto ended = stream->shutdown_write(); !ended) return make_error("write: " + ended.error());
    return read_reply_lines(*stream, limits, deadline);
}

std::optional<std::vector<std::string>> roundtrip(std::string_view pipe_name, std::string_view request,
                                                  const Limits& limits) {
    auto lines = roundtrip_or_reason(pipe_name, request, limits);
    if (!lines) return std::nullopt;
    return std::move(*lines);
}

std::optional<std::vector<std::string>> pipe_roundtrip(std::string_view request, const Limits& limits) {
    return roundtrip(daemon_pipe_name(), request, limits);
}

std::optional<std::string> daemon_name_taken_reason() {
    if (auto foreign = sys::foreign_endpoint(daemon_pipe_name())) return sys::foreign_endpoint_text(*foreign);
    return sys::foreign_entry_text(sys::user_directory());
}

}  // namespace norvex::transport
