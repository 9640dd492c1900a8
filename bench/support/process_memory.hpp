// Resident memory of a process as Linux reports it in /proc/<pid>/status, for benchmarks that measure
// what a workload costs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvex::bench {

// A field of /proc/<process>/status in bytes ("VmRSS", "VmHWM"), 0 where the system has none. process is a
// process id or "self".
uint64_t status_bytes(std::string_view field, const std::string& process = "self");

}  // namespace norvex::bench
