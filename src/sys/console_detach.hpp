// Cutting a background process loose from the console it was started from, so that the console's events
// (Ctrl+C, Ctrl+Break, its window being closed) no longer reach it and a window opened for it alone does
// not stay on screen while it runs. Call once, before any thread of the process uses the console.
#pragma once

namespace norvex::sys {

// Windows: when the process has a console window and no other process shares the console, hides the
// window; then detaches from the console, whether or not it had one. The standard handles are left as
// they are: handles of a file or a pipe go on working, and a write to the console left behind fails, which
// the writer drops. POSIX has no such console: nothing.
void detach_from_console();

}  // namespace norvex::sys
