// The add-on's view of the search daemon's state. Asks for the status document ("STATUS_V2 1"), falls
// back to the older "STATUS" request for a daemon that does not know it, and builds a status of its own
// when the daemon cannot be reached or answers something unusable, so it always has an answer.
// Blocks for up to two exchanges with the daemon; touches the pending-launch record (pending_launch.hpp).
#pragma once

#include "protocol/status.hpp"

namespace norvex::daemon_client {

inline constexpr const char* kStatusV2Missing = "STATUS_V2 未返回状态";
inline constexpr const char* kStatusV2Incompatible = "STATUS_V2 返回了不兼容的响应类型";
inline constexpr const char* kLegacyStatusMissing = "旧 STATUS 未返回状态";
inline constexpr const char* kLegacyStatusIncompatible = "旧 STATUS 返回了不兼容的响应类型";

// The statuses built here name platform as the daemon's.
SearchStatus query_search_status(SearchPlatform platform);

}  // namespace norvex::daemon_client
