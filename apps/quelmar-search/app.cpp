/*
 * Turns the argument list into one outcome: the parser's own text, a subcommand, a search or the
 * help. run_program parses first, then dispatches a subcommand by its type through the run
 * overloads. The daemon action spans two processes: the first launches a copy of the program, and
 * the copy, told apart by an environment variable, serves and then ends the process itself.
 */
#include "quelmar-search/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/unicode.hpp"
#include "daemon/serve.hpp"
#include "quelmar-search/cli.hpp"
#include "quelmar-search/console_search.hpp"
#include "quelmar-search/launcher.hpp"
#include "quelmar-search/maintenance.hpp"
#include "sys/process.hpp"

namespace norvex::quelmar {
namespace {

// The overloads share one parameter list so that a single generic visitor can call them; a new
// alternative in Commands does not compile until it has its own overload.
int run(const Daemon&, const Cli& cli, Console& console, const Backends&) { return daemon_command(cli.root, console); }
int run(const Stop&, const Cli&, Console& console, const Backends&) { return stop_command(console); }
int run(const Status&, const Cli&, Console& console, const Backends&) { return status_command(console); }
int run(const Refresh&, const Cli&, Console& console, const Backends&) { return refresh_command(console); }
int run(const Scan&, const Cli& cli, Console& console, const Backends& backends) {
    return scan_command(cli.drive, console, backends.scan_volume);
}
int run(const Bench& bench, const Cli& cli, Console& console, const Backends& backends) {
    return bench_command(cli.drive, bench.timeout, console, backends);
}

}  // namespace

int run_program(std::span<const std::string> args, Console& console, const Backends& backends) {
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        console.out(exit->out);
        console.err(exit->err);
        return exit->status;
    }
    const Cli& cli = std::get<Cli>(parsed);
    // A subcommand takes precedence: a term parsed along with it is not searched for.
    if (cli.command) {
        return std::visit([&](const auto& command) { return run(command, cli, console, backends); }, *cli.command);
    }
    if (cli.term) return console_search(*cli.term, cli.drive, cli.max, cli.json, console, backends.scan_volume);
    console.out(help_text(kProgramName) + "\n");
    return 0;
}

int daemon_command(const std::string& root, Console& console) {
    // A flag the system cannot read as text does not make a daemon.
    if (auto flag = sys::env_var("_MFT_DAEMON"); !flag || !unicode::is_valid_utf8(*flag)) {
        return launch_daemon(root, [&console](std::string_view text) { console.err(text); });
    }
    const int status = serve_daemon(root);
    // Connection threads may still be answering: end without running static destructors under them.
    std::fflush(nullptr);
    // _Exit does not return, so nothing after run_program runs in the serving process, and it need
    // not flush C streams, hence the explicit fflush before it.
    std::_Exit(status);
}

}  // namespace norvex::quelmar
