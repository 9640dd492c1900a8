// Threads that nobody joins: the daemon's connection threads, which live as long as their client and
// are never waited for.
#pragma once

#include <functional>

#include "base/result.hpp"

namespace norvex::sys {

// Every thread started here reserves this much stack.
inline constexpr size_t kThreadStackBytes = size_t{2} << 20;

// Runs body on a new detached thread. Fails with the system's reason when no thread can be made; the body
// is then dropped without running, and the caller cleans up what it would have handled. An exception
// that leaves the body ends only that thread.
Result<void> start_detached_thread(std::function<void()> body);

}  // namespace norvex::sys
