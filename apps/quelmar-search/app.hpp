// quelmar-search as a whole: the argument list in, one action run, the exit status out. The program's
// main only adds the process's own streams and backends.
#pragma once

#include <span>
#include <string>

#include "quelmar-search/backends.hpp"
#include "quelmar-search/console.hpp"

namespace norvex::quelmar {

// args[0] is the program path. 0 on success and on the daemon's error replies, 1 on the fatal paths,
// 2 on a usage error.
int run_program(std::span<const std::string> args, Console& console, const Backends& backends);

// The "daemon" subcommand with its root.
int daemon_command(const std::string& root, Console& console);

}  // namespace norvex::quelmar
