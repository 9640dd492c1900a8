// Starting programs (one that lives on by itself after the call, or one whose output the caller waits
// for), and finding the running executable.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace norvex::sys {

// A variable the started program gets on top of this process's environment, replacing one of the same name
// (on Windows, where names ignore letter case, of any case).
struct AddedVariable {
    std::string name;
    std::string value;
};

// Starts `program` (a path, or a bare name looked up on PATH) with `args`, standard input, output and
// error on the null device, and this process's environment (plus `added`) and working directory. Fails with
// the system's reason when the program cannot be started, and with the system's invalid-argument error
// ("Invalid argument (os error 22)" on POSIX) when the program or an argument holds a NUL byte. The caller
// keeps no handle on the child; one small thread waits for that child alone and reaps it when it ends, so it
// never lingers as a zombie and no other child of the host (whose own code may be waiting for its children)
// is ever reaped. No signal handler is set.
// On Windows the child has no console and nothing waits for it; the command line is built by
// sys/command_line.hpp, so the child reads back exactly `args`.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<AddedVariable>& added = {});

struct CapturedRun {
    int exit_code = -1;  // -1 when the program did not exit normally (on Windows: ended by an exception)
    std::string output;
};

// Runs argv[0] (a path) with the arguments, standard input and error on the null device, and returns its
// standard output once it has exited. Safe to call from many threads at once: each child gets only the
// descriptors meant for it, so one child never holds another's output pipe open.
Result<CapturedRun> run_capturing_output(const std::vector<std::string>& argv, const std::vector<AddedVariable>& added = {});

// The absolute path of the running executable.
Result<std::string> current_executable_path();

}  // namespace norvex::sys
