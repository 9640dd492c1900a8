// agenda-courier: one calendar command per run; the result on standard output with status 0, or the
// error object on standard error with status 3. Nothing else is printed, and no line feed follows.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "access.hpp"
#include "courier.hpp"
#include "sys/files.hpp"

namespace {

bool write_all(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvex::agenda;
    const std::vector<std::string> args(argv, argv + argc);
    const RunOutput run = run_courier(args, open_system_calendar_store, kAccessRequestTimeout);
    if (!run.standard_output.empty() && !write_all(stdout, run.standard_output)) {
        (void)write_all(stderr, error_object(norvex::sys::os_error_text(errno)));
        return 3;
    }
    (void)write_all(stderr, run.standard_error);
    return run.exit_status;
}
