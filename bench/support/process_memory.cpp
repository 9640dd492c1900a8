/*
 * Looks up one line of a process's status text under /proc and converts its number to bytes.
 */
#include "support/process_memory.hpp"

#include <cstdlib>

#include "sys/files.hpp"

namespace norvex::bench {

uint64_t status_bytes(std::string_view field, const std::string& process) {
    const auto status = sys::read_file("/proc/" + process + "/status");
    if (!status) return 0;
    const std::string_view text(status->data(), status->size());
    const size_t at = text.find(std::string(field) + ":");
    if (at == std::string_view::npos) return 0;
    // strtoull skips the blanks after the colon and stops at the unit; the kernel gives kB, so
    // 2048 becomes 2097152.
    return std::strtoull(text.data() + at + field.size() + 1, nullptr, 10) * 1024;
}

}  // namespace norvex::bench
