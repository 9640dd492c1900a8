// Wall-clock timing for benchmarks: the best of several runs, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>

namespace norvex::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, ms_since(start));
    }
    return best;
}

}  // namespace norvex::bench
