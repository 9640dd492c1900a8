// What a module the host loads at run time (the add-on) does to itself as it loads. Only Windows needs
// anything: on POSIX the linker keeps the module loaded (-z nodelete) and the C runtime has no text mode.
// Both calls may run again when another thread or environment of the host loads the module once more.
#pragma once

#include "base/result.hpp"

namespace norvex::sys {

// Keeps the module that holds this code loaded until the process ends, whoever unloads it later: threads
// of its pool, a launch it recorded and the files it maps outlive the host's worker that loaded it.
Result<void> pin_current_module();

// Makes the C runtime of this module write standard output and error as they are, "\n" without "\r". On
// Windows that runtime is the module's own, so the host's streams keep their mode; a stream the process
// was started without is left alone.
void use_binary_standard_streams();

}  // namespace norvex::sys
