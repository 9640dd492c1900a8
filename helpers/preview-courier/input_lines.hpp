// The input side of preview-courier: standard input cut into lines, each line trimmed and read as
// "SHOW", "CLOSE" or a path, and the pending path list those lines build. Everything here runs on the
// input thread alone; what must happen on the main thread leaves through InputActions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/inherited_stream.hpp"

namespace norvex::preview {

enum class LineKind { show, close, empty, path };

// The line without white space and line breaks at either end (Unicode White_Space, so a no-break space
// or an ideographic space is trimmed too). Bytes that are not UTF-8 are kept as they are.
std::string_view trim_line(std::string_view line);

// What a trimmed line asks for. The commands are exact and case-sensitive.
LineKind classify_line(std::string_view trimmed);

// Cuts a byte stream into lines at '\n'. A line may arrive in any number of pieces; only an unfinished
// line is buffered, so a line of many megabytes costs one copy and is never scanned twice.
class LineSplitter {
public:
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        for (size_t newline = bytes.find('\n'); newline != std::string_view::npos; newline = bytes.find('\n')) {
            if (partial_.empty()) {
                on_line(bytes.substr(0, newline));
            } else {
                partial_.append(bytes.substr(0, newline));
                on_line(std::string_view(partial_));
                partial_.clear();
            }
            bytes.remove_prefix(newline + 1);
        }
        partial_.append(bytes);
    }

    // The end of the stream: a last line without its line break is still a line.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (!partial_.empty()) on_line(std::string_view(partial_));
        partial_.clear();
    }

private:
    std::string partial_;
};

// What the input thread hands to the main thread, in input order.
class InputActions {
public:
    virtual ~InputActions() = default;
    virtual void show(std::vector<std::string> paths) = 0;
    virtual void close() = 0;
    virtual void end_of_input() = 0;
};

// The input thread's state: the pending path list.
class InputReader {
public:
    explicit InputReader(InputActions& actions) : actions_(actions) {}

    void take_line(std::string_view line);

private:
    InputActions& actions_;
    std::vector<std::string> pending_;
};

// Reads input to its end, then reports the end. A read error ends the input like its end does.
void read_input(sys::InheritedStream& input, InputActions& actions);

}  // namespace norvex::preview
