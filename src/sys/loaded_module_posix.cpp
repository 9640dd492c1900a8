/*
 * Needs no work on POSIX: pinning simply reports success.
 */
#include "sys/loaded_module.hpp"

namespace norvex::sys {

Result<void> pin_current_module() { return {}; }

void use_binary_standard_streams() {}

}  // namespace norvex::sys
