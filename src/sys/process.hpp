// The running process and what it sees of its system: its id, the wall clock, the environment, its
// rights, its console and its heap. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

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

// Why the elevation of the process could not be read (Windows only: POSIX always knows its user).
struct ElevationQueryError {
    enum class Step : uint8_t { open_token, read_elevation };
    Step step;
    std::string cause;  // the system's error text
};

// Whether the process runs with administrator rights: its token's elevation on Windows; an effective
// user id of 0 on POSIX.
Result<bool, ElevationQueryError> process_is_elevated();

// Whether the process has a console window on screen. POSIX has no console window: never.
bool console_window_visible();

// Hands the free memory the heap keeps back to the system, after a large structure was let go.
void trim_heap();

// Makes a write to a closed pipe or socket fail with its error instead of ending the process (POSIX's
// SIGPIPE); Windows has no such signal.
void ignore_broken_pipes();

// Makes the C library's standard output and error write "\n" as it is: Windows' text mode writes "\r\n",
// and lines written that way would differ from those written to the handles directly. POSIX writes bytes
// as given anyway.
void write_standard_streams_as_given();

}  // namespace norvex::sys
