/*
 * Turns a byte stream into actions. read_input passes each chunk to the splitter, which hands
 * finished lines to InputReader; paths gather in pending_ until a SHOW takes them, so "/a", "/b",
 * "SHOW" gives one show with two paths.
 */
#include "preview-courier/input_lines.hpp"

#include <array>
#include <utility>

#include "base/unicode.hpp"

namespace norvex::preview {

std::string_view trim_line(std::string_view line) { return unicode::trim_white_space(line); }

LineKind classify_line(std::string_view trimmed) {
    if (trimmed.empty()) return LineKind::empty;
    if (trimmed == "SHOW") return LineKind::show;
    if (trimmed == "CLOSE") return LineKind::close;
    return LineKind::path;
}

void InputReader::take_line(std::string_view line) {
    const std::string_view trimmed = trim_line(line);
    switch (classify_line(trimmed)) {
        case LineKind::show:
            // The exchange leaves pending_ empty, so a second SHOW straight after shows an empty
            // list.
            actions_.show(std::exchange(pending_, {}));
            break;
        case LineKind::close:
            actions_.close();
            break;
        case LineKind::empty:
            break;
        case LineKind::path:
            pending_.emplace_back(trimmed);
            break;
    }
}

void read_input(sys::InheritedStream& input, InputActions& actions) {
    InputReader reader(actions);
    LineSplitter splitter;
    auto on_line = [&](std::string_view line) { reader.take_line(line); };
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        Result<size_t> n = input.read_some(buffer);
        if (!n || *n == 0) break;
        splitter.feed(std::string_view(buffer.data(), *n), on_line);
    }
    // Comes before end_of_input, so a final "CLOSE" without its line break is still reported ahead
    // of the end.
    splitter.finish(on_line);
    actions.end_of_input();
}

}  // namespace norvex::preview
