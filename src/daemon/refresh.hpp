// "REFRESH": every volume brought up to date at once instead of waiting for its worker. Runs on the
// thread of the client that asked.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "daemon/state.hpp"

namespace norvex {

struct RefreshOutcome {
    uint64_t refreshed = 0;
    uint64_t failed = 0;
    bool needs_elevation = false;
    double elapsed_secs = 0.0;
};

// The counts, or the error text of a request that failed as a whole.
Result<RefreshOutcome> handle_refresh(DaemonState& state);

}  // namespace norvex
