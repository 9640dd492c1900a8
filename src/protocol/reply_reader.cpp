/*
 * Gathers stream bytes into lines and passes each complete one to keep, which counts results down
 * and ends the reply at a terminal line. A partial line waits in line_ between calls of feed;
 * finish comes last and takes up one left unended.
 */
#include "protocol/reply_reader.hpp"

#include <utility>

#include "base/unicode.hpp"

namespace norvex::protocol {
namespace {

// Removes one carriage return before the line feed that ended the line.
std::string without_carriage_return(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

bool is_final_reply_line(std::string_view line) {
    return line == "OK" || line.starts_with("DONE ") || line.starts_with("STATUS ") ||
           line.starts_with("STATUS_V2 ") || line.starts_with("ERR_V2 ") || line.starts_with("ERR ");
}

ReplyLineReader::State ReplyLineReader::feed(std::string_view bytes, std::vector<std::string>& lines) {
    while (state_ == State::more && !bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        // Tested before appending, so line_ stays within the bound even while its LF has not
        // arrived.
        if (line_.size() + part.size() > kMaxReplyLine) return state_ = State::broken;
        line_.append(part);
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
        // Tested on the whole line, because a multi-byte character may be split between two feeds.
        if (!unicode::is_valid_utf8(line_)) return state_ = State::broken;
        keep(without_carriage_return(std::exchange(line_, {})), lines);
    }
    return state_;
}

void ReplyLineReader::finish(std::vector<std::string>& lines) {
    if (state_ == State::more && !line_.empty() && unicode::is_valid_utf8(line_)) {
        keep(without_carriage_return(std::exchange(line_, {})), lines);
    }
    state_ = State::done;
}

void ReplyLineReader::keep(std::string line, std::vector<std::string>& lines) {
    if (is_final_reply_line(line)) state_ = State::done;
    if (line.starts_with("RESULT ")) {
        // A dropped result is no error; reading goes on towards the terminal line.
        if (results_left_ == 0) return;
        --results_left_;
    }
    lines.push_back(std::move(line));
}

}  // namespace norvex::protocol
