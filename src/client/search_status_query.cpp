#include "client/search_status_query.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon_client.hpp"
#include "client/daemon_exchange.hpp"
#include "client/pending_launch.hpp"
#include "client/transport.hpp"
#include "protocol/ipc.hpp"
#include "protocol/reply_reader.hpp"

namespace norvex::daemon_client {
namespace {

// What an old daemon answers to a request it does not know.
constexpr std::string_view kUnknownStatusV2 = "unknown request: STATUS_V2 ";

constexpr uint32_t kLegacyProtocolVersion = 1;

// Either status reply is decided by its first line that is not an old daemon's refusal, and a refusal is
// a terminal line: so no more than the longest line the reader takes (and its line end) is read, and only
// the first result line is kept. A peer that floods the request with result lines costs that much, not
// what a search reply may hold.
constexpr transport::Limits kStatusLimits{transport::kInteractive.deadline, protocol::kMaxReplyLine + 2, 1};

// Every status the add-on builds itself starts from this: a snapshot daemon of the add-on's platform with
// nothing known.
SearchStatus built_status(SearchPlatform platform, SearchLifecycle lifecycle, bool reachable) {
    SearchStatus status;
    status.schema_version = 1;
    status.platform = platform;
    status.lifecycle = lifecycle;
    status.daemon_reachable = reachable;
    status.capabilities.elevation = SearchElevation::NotRequired;
    status.freshness.mode = SearchFreshnessMode::Snapshot;
    status.freshness.phase = SearchFreshnessPhase::NotApplicable;
    return status;
}

SearchStatusReason unknown_reason(std::string message) {
    return SearchStatusReason{SearchStatusReasonCode::Unknown, true, std::move(message)};
}

SearchStatus failed(SearchPlatform platform, std::string message) {
    SearchStatus status = built_status(platform, SearchLifecycle::Failed, true);
    status.reason = unknown_reason(std::move(message));
    return status;
}

SearchStatus legacy_ready(SearchPlatform platform, const Response::Status& counts) {
    SearchStatus status = built_status(platform, SearchLifecycle::Ready, true);
    status.daemon_protocol_version = kLegacyProtocolVersion;
    status.searchable = true;
    status.counts = SearchCounts{counts.total, counts.files, counts.dirs};
    return status;
}

SearchStatus legacy_busy(SearchPlatform platform, std::string message) {
    SearchStatus status = built_status(platform, SearchLifecycle::Starting, true);
    status.daemon_protocol_version = kLegacyProtocolVersion;
    status.reason = unknown_reason(std::move(message));
    return status;
}

SearchStatus legacy_status(SearchPlatform platform) {
    auto lines = exchange(Request{Request::Status{}}, kStatusLimits);
    if (!lines) return built_status(platform, SearchLifecycle::Stopped, false);
    if (lines->empty()) return failed(platform, kLegacyStatusMissing);
    auto response = Response::decode(lines->front());
    if (!response) return failed(platform, response.error());
    if (const auto* counts = std::get_if<Response::Status>(&response->message)) return legacy_ready(platform, *counts);
    if (const auto* err = std::get_if<Response::Err>(&response->message)) return legacy_busy(platform, err->message);
    return failed(platform, kLegacyStatusIncompatible);
}

}  // namespace

SearchStatus query_search_status(SearchPlatform platform) {
    auto lines = exchange(Request{Request::StatusV2{1}}, kStatusLimits);
    PendingLaunch& record = PendingLaunch::process();
    if (!lines) {
        bool starting = record.pending_at(launch_clock_now());
        return built_status(platform, starting ? SearchLifecycle::Starting : SearchLifecycle::Stopped, false);
    }
    record.clear();
    if (lines->empty()) return failed(platform, kStatusV2Missing);
    for (const std::string& line : *lines) {
        auto response = Response::decode(line);
        if (!response) return failed(platform, response.error());
        if (auto* document = std::get_if<Response::StatusV2>(&response->message)) return std::move(document->status);
        const auto* err = std::get_if<Response::Err>(&response->message);
        if (err == nullptr) return failed(platform, kStatusV2Incompatible);
        if (!err->message.starts_with(kUnknownStatusV2)) return failed(platform, err->message);
    }
    return legacy_status(platform);
}

}  // namespace norvex::daemon_client
