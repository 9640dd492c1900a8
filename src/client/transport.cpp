#include "client/transport.hpp"

#include <array>

#include "base/unicode.hpp"
#include "sys/local_socket.hpp"

namespace norvex::transport {
namespace {

constexpr size_t kReadBuffer = 8 * 1024;

// Removes one carriage return before the line feed that ended the line.
std::string without_carriage_return(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::vector<std::string> read_reply_lines(sys::LocalStream& stream) {
    std::vector<std::string> lines;
    std::string line;
    std::array<char, kReadBuffer> buffer{};
    for (;;) {
        auto received = stream.read_some(buffer);
        if (!received) return lines;
        if (*received == 0) {
            if (!line.empty() && unicode::is_valid_utf8(line)) lines.push_back(without_carriage_return(std::move(line)));
            return lines;
        }
        std::string_view chunk(buffer.data(), *received);
        while (!chunk.empty()) {
            size_t end = chunk.find('\n');
            std::string_view part = chunk.substr(0, end);
            if (line.size() + part.size() > kMaxReplyLine) return lines;
            line.append(part);
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (!unicode::is_valid_utf8(line)) return lines;
            lines.push_back(without_carriage_return(std::move(line)));
            line.clear();
            if (is_terminal_line(lines.back())) return lines;
        }
    }
}

}  // namespace

bool is_terminal_line(std::string_view line) {
    return line == "OK" || line.starts_with("DONE ") || line.starts_with("STATUS ") ||
           line.starts_with("STATUS_V2 ") || line.starts_with("ERR_V2 ") || line.starts_with("ERR ");
}

std::optional<std::vector<std::string>> roundtrip(std::string_view pipe_name, std::string_view request,
                                                  std::chrono::milliseconds timeout) {
    auto stream = sys::LocalStream::connect(pipe_name, timeout);
    if (!stream) return std::nullopt;
    if (!stream->write_all(request) || !stream->shutdown_write()) return std::nullopt;
    return read_reply_lines(*stream);
}

}  // namespace norvex::transport
