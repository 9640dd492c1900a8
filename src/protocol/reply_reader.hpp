// Reply lines out of the bytes of a daemon stream: split at line feeds, one carriage return dropped, the
// reply ended by its first terminal line. A line longer than kMaxReplyLine or not UTF-8 breaks the reply,
// so a hostile or broken peer can neither grow a line without bound nor slip in text that is not UTF-8;
// "RESULT " lines beyond the reader's bound are read and dropped, so that no more results are kept than
// were asked for while the terminal line still arrives. One reader per reply; not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::protocol {

// Far above the longest legitimate line ("STATUS_V2 1 " and a 61440-byte document).
inline constexpr size_t kMaxReplyLine = size_t{1} << 20;

// A reply line that ends the reply: "OK", or one beginning "DONE ", "STATUS ", "STATUS_V2 ", "ERR_V2 " or
// "ERR ". Nothing after it is read.
bool is_final_reply_line(std::string_view line);

inline constexpr uint64_t kAllResults = UINT64_MAX;

class ReplyLineReader {
public:
    enum class State { more, done, broken };

    explicit ReplyLineReader(uint64_t max_results = kAllResults) : results_left_(max_results) {}

    // Appends the lines that the bytes complete. After `done` (a terminal line) or `broken`, the rest of
    // the bytes and any later ones are ignored.
    State feed(std::string_view bytes, std::vector<std::string>& lines);

    // The end of the stream: a last line without its line feed still counts when it is sound.
    void finish(std::vector<std::string>& lines);

private:
    void keep(std::string line, std::vector<std::string>& lines);

    std::string line_;
    State state_ = State::more;
    uint64_t results_left_;
};

}  // namespace norvex::protocol
