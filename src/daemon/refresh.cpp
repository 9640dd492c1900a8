#include "daemon/refresh.hpp"

namespace norvex {

// Refreshing needs the volume workers, which this daemon does not run yet; the request fails as a whole
// and changes nothing.
Result<RefreshOutcome> handle_refresh(DaemonState&) {
    return make_error("REFRESH is not supported by this daemon yet");
}

}  // namespace norvex
