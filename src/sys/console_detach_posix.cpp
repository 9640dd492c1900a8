#include "sys/console_detach.hpp"

namespace norvex::sys {

// A POSIX daemon leaves its terminal when it is started in a session of its own (sys/process_spawn.hpp).
void detach_from_console() {}

}  // namespace norvex::sys
