// Progress lines of the index builders on standard output, and the clock they time themselves with. A line
// goes out whole and at once, since the host reads the lines while the build runs. Thread-safe as stdio is.
#pragma once

#include <chrono>
#include <cstdio>

namespace norvex {

using ProgressClock = std::chrono::steady_clock;

inline double seconds_since(ProgressClock::time_point start) {
    return std::chrono::duration<double>(ProgressClock::now() - start).count();
}

template <class... Args>
void print_progress(const char* format, Args... args) {
    std::printf(format, args...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace norvex
