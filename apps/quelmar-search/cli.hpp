// The command line of quelmar-search: its definition (options, subcommands, help, version) and the parse
// of an argument list into a Cli or into the text and status the process ends with instead. Pure: it
// reads nothing but its arguments and writes nothing itself. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace norvex::quelmar {

inline constexpr std::string_view kProgramName = "quelmar-search";
inline constexpr std::string_view kVersion = "0.8.4";

struct Daemon {
    bool operator==(const Daemon&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
struct Scan {
    bool operator==(const Scan&) const = default;
};
struct Bench {
    uint64_t timeout = 60;  // seconds
    bool operator==(const Bench&) const = default;
};

using Commands = std::variant<Daemon, Stop, Status, Refresh, Scan, Bench>;

struct Cli {
    std::optional<std::string> term;
    char drive = 'C';  // as typed, case kept
    std::string root = "/";
    uint64_t max = 50;
    bool json = false;
    std::optional<Commands> command;
    bool operator==(const Cli&) const = default;
};

// How the process ends without running an action: help, version or a usage error.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
    bool operator==(const ParseExit&) const = default;
};

// args[0] is the program path; the help that -h prints names the program by its file name.
std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

// The help text with the usage line naming the program `name`.
std::string help_text(std::string_view name);

}  // namespace norvex::quelmar
