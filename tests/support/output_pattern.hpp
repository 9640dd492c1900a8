// Matching printed lines whose numbers vary from run to run: in a pattern, '#' stands for exactly one
// digit and '*' for one or more digits; every other byte must appear as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvex::testing {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool matches_output(std::string_view text, std::string_view pattern) {
    size_t t = 0;
    for (const char p : pattern) {
        if (p == '*') {
            if (t >= text.size() || !is_digit(text[t])) return false;
            while (t < text.size() && is_digit(text[t])) ++t;
        } else if (p == '#') {
            if (t >= text.size() || !is_digit(text[t++])) return false;
        } else if (t >= text.size() || text[t++] != p) {
            return false;
        }
    }
    return t == text.size();
}

// The lines of printed text without their line feeds; a last line without one is dropped.
inline std::vector<std::string> printed_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        lines.emplace_back(text.substr(0, end));
    }
    return lines;
}

}  // namespace norvex::testing
