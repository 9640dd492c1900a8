#include "sys/process.hpp"

#include <unistd.h>

#include <cstdlib>

namespace norvex::sys {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string temp_directory() {
    // No existence check here: callers only form paths under it, and a missing directory fails at the
    // point where a file is actually created, with that operation's own error.
    std::optional<std::string> tmpdir = env_var("TMPDIR");
    if (tmpdir && !tmpdir->empty()) return *tmpdir;
    return "/tmp";
}

}  // namespace norvex::sys
