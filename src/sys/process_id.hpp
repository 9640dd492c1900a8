// The id of the running process.
#pragma once

#include <cstdint>

namespace norvex::sys {

uint32_t current_process_id();

}  // namespace norvex::sys
