// Ending a benchmark on the first failed step: its name and error on standard error, status 1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/result.hpp"

namespace norvex::bench {

template <class R>
void die_unless(const R& result, const char* what) {
    if (result) return;
    std::fprintf(stderr, "%s: %s\n", what, result.error().c_str());
    std::exit(1);
}

template <class T>
T or_die(Result<T> result, const char* what) {
    die_unless(result, what);
    return std::move(result).value();
}

}  // namespace norvex::bench
