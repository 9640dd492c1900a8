/*
 * Gets the id from getpid and converts the signed pid_t to unsigned.
 */
#include "sys/process_id.hpp"

#include <unistd.h>

namespace norvex::sys {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace norvex::sys
