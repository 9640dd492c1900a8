// The daemon's log lines: standard output for its progress, standard error for failures (the launcher
// points both at the log file). Each line is flushed at once, so the log is current if the process ends
// abruptly; a stream that is gone drops the line silently. Safe from any thread: a line is one write.
#pragma once

#include <string_view>

namespace norvex {

void log_out(std::string_view line);
void log_err(std::string_view line);

}  // namespace norvex
