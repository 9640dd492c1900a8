// Starting a program that lives on by itself after the call, and finding the running executable.
#pragma once

#include <string>
#include <vector>

#include "result.hpp"

namespace norvex::sys {

// Starts `program` (a path, or a bare name looked up on PATH) with `args`, standard input, output and
// error on the null device, and this process's environment and working directory. Fails with the system's
// reason when the program cannot be started. The caller keeps no handle on the child; one small thread
// waits for that child alone and reaps it when it ends, so it never lingers as a zombie and no other child
// of the host (whose own code may be waiting for its children) is ever reaped. No signal handler is set.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The absolute path of the running executable.
Result<std::string> current_executable_path();

}  // namespace norvex::sys
