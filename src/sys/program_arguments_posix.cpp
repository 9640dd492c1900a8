/*
 * Copies the first argc entries of argv unchanged into owned strings.
 */
#include "sys/program_arguments.hpp"

namespace norvex::sys {

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace norvex::sys
