// The clock needs nothing but the standard library, so every platform shares it.
#include "sys/process.hpp"

#include <chrono>

namespace norvex::sys {

namespace {

template <class Unit>
uint64_t since_epoch() {
    auto elapsed = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch());
    return elapsed.count() <= 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

}  // namespace

uint64_t unix_time_ns() { return since_epoch<std::chrono::nanoseconds>(); }
uint64_t unix_time_ms() { return since_epoch<std::chrono::milliseconds>(); }

}  // namespace norvex::sys
