/*
 * Joins process id, clock and counter into one text; the counter alone separates ids made at the
 * same clock reading.
 */
#include "protocol/daemon_ids.hpp"

#include <atomic>
#include <cstdint>

#include "sys/process.hpp"

namespace norvex {

namespace {
std::atomic<uint64_t> g_id_counter{0};
}  // namespace

std::string new_daemon_id(std::string_view prefix) {
    // Relaxed order suffices: the atomic addition alone hands out distinct numbers, and no other
    // data depends on it.
    uint64_t n = g_id_counter.fetch_add(1, std::memory_order_relaxed);
    std::string id(prefix);
    id += std::to_string(sys::current_process_id());
    id += '-';
    id += std::to_string(sys::unix_time_ns());
    id += '-';
    id += std::to_string(n);
    return id;
}

std::string new_revision_id() { return new_daemon_id("r-"); }

std::string now_unix_ms_text() { return std::to_string(sys::unix_time_ms()); }

}  // namespace norvex
