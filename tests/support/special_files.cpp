/*
 * Backs make_fifo with mkfifo, owner-only; an existing path gives false.
 */
#include "support/special_files.hpp"

#include <sys/stat.h>

namespace norvex::testing {

bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace norvex::testing
