#include "sys/command_line.hpp"

namespace norvex::sys {

namespace {

bool needs_quotes(const std::string& text) { return text.empty() || text.find_first_of(" \t\n\v\"") != std::string::npos; }

// Backslashes are literal except in front of a quote, where each pair stands for one and an odd one escapes
// the quote; so a run before a quote, or before the closing quote, is doubled.
void append_argument(std::string& line, const std::string& arg) {
    if (!needs_quotes(arg)) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

}  // namespace

std::optional<std::string> windows_command_line(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].find('"') != std::string::npos) return std::nullopt;
    const std::string& program = argv[0];
    const bool quoted = program.empty() || program.find_first_of(" \t") != std::string::npos;
    std::string line = quoted ? '"' + program + '"' : program;
    for (size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        append_argument(line, argv[i]);
    }
    return line;
}

}  // namespace norvex::sys
