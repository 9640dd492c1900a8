// Ids and time stamps that the daemon records: index revisions ("r-..."), the daemon's instance id
// ("d-...") and decimal millisecond stamps. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace norvex {

// "<prefix><process id>-<nanoseconds since 1970>-<n>", where n comes from one process-wide counter that
// starts at 0 and is shared by every id of the process, so no two ids of a process are equal.
std::string new_daemon_id(std::string_view prefix);

// new_daemon_id("r-").
std::string new_revision_id();

// Milliseconds since 1970 in decimal; "0" for a clock at or before 1970.
std::string now_unix_ms_text();

}  // namespace norvex
