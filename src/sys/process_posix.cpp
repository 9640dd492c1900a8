#include "sys/process.hpp"

#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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

Result<bool, ElevationQueryError> process_is_elevated() { return ::geteuid() == 0; }

bool console_window_visible() { return false; }

void trim_heap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void write_standard_streams_as_given() {}

}  // namespace norvex::sys
