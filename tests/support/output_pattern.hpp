// Matching printed lines whose numbers vary from run to run: in a pattern, '#' stands for exactly one
// digit and '*' for one or more digits; every other byte must appear as it is.
#pragma once

#include <string_view>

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

}  // namespace norvex::testing
