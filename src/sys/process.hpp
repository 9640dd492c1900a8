// The running process and what it sees of its system: its id, the wall clock, the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvex::sys {

uint32_t current_process_id();

// Wall-clock time since the Unix epoch. A clock set before 1970 reads as 0 rather than wrapping.
uint64_t unix_time_ns();
uint64_t unix_time_ms();

// The value of an environment variable, or nothing when it is not set. Values are the bytes the system
// holds (UTF-8 on the platforms we build for); callers that need a narrower form check it themselves.
std::optional<std::string> env_var(const char* name);

// The system's directory for temporary files. Never fails: falls back to the platform's default.
std::string temp_directory();

}  // namespace norvex::sys
