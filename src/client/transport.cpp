#include "client/transport.hpp"

#include <array>

#include "protocol/reply_reader.hpp"
#include "sys/local_socket.hpp"

namespace norvex::transport {
namespace {

constexpr size_t kReadBuffer = 8 * 1024;

std::vector<std::string> read_reply_lines(sys::LocalStream& stream) {
    std::vector<std::string> lines;
    protocol::ReplyLineReader reader;
    std::array<char, kReadBuffer> buffer{};
    for (;;) {
        auto received = stream.read_some(buffer);
        if (!received) return lines;
        if (*received == 0) {
            reader.finish(lines);
            return lines;
        }
        if (reader.feed(std::string_view(buffer.data(), *received), lines) != protocol::ReplyLineReader::State::more) {
            return lines;
        }
    }
}

}  // namespace

std::optional<std::vector<std::string>> roundtrip(std::string_view pipe_name, std::string_view request,
                                                  std::chrono::milliseconds timeout) {
    auto stream = sys::LocalStream::connect(pipe_name, timeout);
    if (!stream) return std::nullopt;
    if (!stream->write_all(request) || !stream->shutdown_write()) return std::nullopt;
    return read_reply_lines(*stream);
}

}  // namespace norvex::transport
