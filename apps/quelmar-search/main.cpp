// quelmar-search: the search daemon and its command-line tool. Everything but the process's own
// arguments, streams and backends is in the app library.
#include <string>
#include <vector>

#include "quelmar-search/app.hpp"
#include "sys/program_arguments.hpp"

int main(int argc, char** argv) {
    using namespace norvex::quelmar;
    const std::vector<std::string> args = norvex::sys::program_arguments(argc, argv);
    ProcessConsole console;
    return console.finish(run_program(args, console, system_backends()));
}
