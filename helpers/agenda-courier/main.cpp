// agenda-courier: one calendar command per run; the result on standard output with status 0, or the
// error object on standard error with status 3. Nothing else is printed, and no line feed follows.
#include <string>
#include <vector>

#include "agenda-courier/access.hpp"
#include "agenda-courier/courier.hpp"
#include "sys/inherited_stream.hpp"
#include "sys/program_arguments.hpp"

int main(int argc, char** argv) {
    using namespace norvex;
    using namespace norvex::agenda;
    const std::vector<std::string> args = sys::program_arguments(argc, argv);
    const RunOutput run = run_courier(args, open_system_calendar_store, kAccessRequestTimeout);
    if (!run.standard_output.empty()) {
        auto written = sys::InheritedStream::standard_output().write_all(run.standard_output);
        if (!written) {
            (void)sys::InheritedStream::standard_error().write_all(error_object(written.error()));
            return 3;
        }
    }
    if (!run.standard_error.empty()) (void)sys::InheritedStream::standard_error().write_all(run.standard_error);
    return run.exit_status;
}
