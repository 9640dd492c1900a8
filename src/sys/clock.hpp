// Wall-clock time since the Unix epoch. A clock set before 1970 reads as 0 rather than wrapping.
#pragma once

#include <cstdint>

namespace norvex::sys {

uint64_t unix_time_ns();
uint64_t unix_time_ms();

}  // namespace norvex::sys
