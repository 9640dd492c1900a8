#include "client/search_status_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/scripted_server.hpp"

namespace norvex::daemon_client {
namespace {

// A peer that floods the status request with result lines is answered as soon as its first line has
// decided, and costs no more than a status reply may hold, not the tens of megabytes a search may.
TEST(SearchStatusQuery, a_flood_of_result_lines_is_cut_off_at_a_status_replys_size) {
    testing::OwnDaemonPipe pipe;
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += "RESULT /flood/" + std::to_string(i) + "\n";
    constexpr uint64_t kChunks = 10'000;  // some 200 MB, far past any bound
    testing::StreamingServer server(pipe.name(), chunk, std::chrono::milliseconds(0), kChunks);
    const SearchStatus status = query_search_status(SearchPlatform::Win32);
    EXPECT_EQ(status.platform, SearchPlatform::Win32);
    EXPECT_EQ(status.lifecycle, SearchLifecycle::Failed);
    ASSERT_TRUE(status.reason.has_value());
    EXPECT_EQ(status.reason->message, kStatusV2Incompatible);
    EXPECT_LT(server.chunks_written() * chunk.size(), uint64_t{8} << 20);
}

}  // namespace
}  // namespace norvex::daemon_client
