// Reading the process environment. Values are returned as the bytes the system holds (UTF-8 on the
// platforms we build for); callers that need a narrower form check it themselves.
#pragma once

#include <optional>
#include <string>

namespace norvex::sys {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// The system's directory for temporary files. Never fails: falls back to the platform's default.
std::string temp_directory();

}  // namespace norvex::sys
