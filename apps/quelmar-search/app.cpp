#include "quelmar-search/app.hpp"

#include <variant>

#include "quelmar-search/cli.hpp"
#include "quelmar-search/console_search.hpp"
#include "quelmar-search/maintenance.hpp"

namespace norvex::quelmar {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

int run_command(const Cli& cli, const Commands& command, Console& console, const Backends& backends) {
    return std::visit(Overloaded{
                          [&](const Daemon&) { return daemon_command(cli.root, console); },
                          [&](const Stop&) { return stop_command(console); },
                          [&](const Status&) { return status_command(console); },
                          [&](const Refresh&) { return refresh_command(console); },
                          [&](const Scan&) { return scan_command(cli.drive, console, backends.scan_volume); },
                          [&](const Bench& bench) { return bench_command(cli.drive, bench.timeout, console, backends); },
                      },
                      command);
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
    if (cli.command) return run_command(cli, *cli.command, console, backends);
    if (cli.term) return console_search(*cli.term, cli.drive, cli.max, cli.json, console, backends.scan_volume);
    console.out(help_text(kProgramName) + "\n");
    return 0;
}

int daemon_command(const std::string& root, Console& console) {
    console.err("启动 daemon 失败: 此版本不含 daemon\n");
    return 1;
}

}  // namespace norvex::quelmar
