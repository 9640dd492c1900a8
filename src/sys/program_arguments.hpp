// The arguments a program was started with, as UTF-8 texts. On Windows the C runtime hands main the ANSI
// code page's bytes, in which every character beyond that page is lost; the UTF-16 command line keeps them.
#pragma once

#include <string>
#include <vector>

namespace norvex::sys {

// argv as main received it on POSIX; on Windows the process's own command line, split as the C runtime
// splits it (main's argv only when the system cannot split it).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace norvex::sys
