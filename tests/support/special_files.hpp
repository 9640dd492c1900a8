// Files that are not regular files, for tests of readers that must refuse them without blocking.
#pragma once

#include <string>

namespace norvex::testing {

// Creates a named pipe at path (no process ever opens its other end). False when it cannot.
bool make_fifo(const std::string& path);

}  // namespace norvex::testing
