#include "client/daemon_client.hpp"

#include "client/daemon_launch.hpp"
#include "client/pending_launch.hpp"
#include "client/transport.hpp"
#include "protocol/ipc.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::daemon_client {
namespace {

using Lines = std::vector<std::string>;

std::optional<Lines> exchange(Request request, const transport::Limits& limits = transport::kInteractive) {
    return transport::pipe_roundtrip(request.encode(), limits);
}

// Any answer to "STATUS", even an error line or none, means a daemon is listening.
bool daemon_answers() { return exchange(Request{Request::Status{}}).has_value(); }

std::string daemon_program() {
    return daemon_program_beside(sys::current_executable_path()).value_or(std::string(kDaemonExecutable));
}

bool names_an_app(std::string_view path) {
    return path.ends_with(".app") || path.ends_with(".exe") || path.ends_with(".lnk");
}

template <class T>
const T* decoded_as(const Result<Response>& response) {
    return response ? std::get_if<T>(&response->message) : nullptr;
}

}  // namespace

Result<void> start_daemon(const std::string& root) {
    PendingLaunch& record = PendingLaunch::process();
    if (daemon_answers()) {
        record.clear();
        return make_error(kAlreadyRunning);
    }
    auto reservation = record.reserve(launch_clock_now());
    if (!reservation) return make_error(kStartPending);
    // The daemon may have come up between the probe and the reservation.
    if (daemon_answers()) return make_error(kAlreadyRunning);
    auto started = sys::spawn_detached(daemon_program(), {"daemon", "-r", root});
    if (!started) return make_error(kStartFailed + started.error());
    reservation->keep();
    return {};
}

Result<void> start_daemon_elevated() {
    if (daemon_answers()) {
        PendingLaunch::process().clear();
        return make_error(kAlreadyRunning);
    }
    return make_error(kElevatedWindowsOnly);
}

bool stop_daemon() {
    if (!exchange(Request{Request::Stop{}})) return false;
    PendingLaunch::process().clear();
    return true;
}

std::optional<DaemonSearchOutput> daemon_search(const std::string& query, uint32_t limit) {
    transport::Limits limits = transport::kInteractive;
    limits.max_results = limit;
    auto lines = exchange(Request{Request::Search{query, limit, '/'}}, limits);
    if (!lines) return std::nullopt;
    DaemonSearchOutput output;
    for (const std::string& line : *lines) {
        auto response = Response::decode(line);
        if (const auto* result = decoded_as<Response::Result>(response)) {
            output.results.push_back({result->path, false, names_an_app(result->path)});
        } else if (const auto* done = decoded_as<Response::Done>(response)) {
            output.total_found = static_cast<uint32_t>(done->total_found);
            output.elapsed_ms = done->elapsed_ms;
        }
    }
    return output;
}

std::optional<DaemonCounts> daemon_status() {
    auto lines = exchange(Request{Request::Status{}});
    if (!lines) return std::nullopt;
    for (const std::string& line : *lines) {
        auto response = Response::decode(line);
        if (const auto* status = decoded_as<Response::Status>(response)) {
            return DaemonCounts{static_cast<uint32_t>(status->total), static_cast<uint32_t>(status->files),
                                static_cast<uint32_t>(status->dirs), status->elapsed_secs};
        }
    }
    return std::nullopt;
}

Result<DaemonRefreshOutcome> daemon_refresh() {
    auto lines = exchange(Request{Request::Refresh{}}, transport::kRefresh);
    if (!lines) return make_error(kNotRunning);
    for (const std::string& line : *lines) {
        auto response = Response::decode(line);
        if (const auto* err = decoded_as<Response::Err>(response)) return make_error(err->message);
        if (const auto* refreshed = decoded_as<Response::Refreshed>(response)) {
            return DaemonRefreshOutcome{DaemonRefreshed{static_cast<uint32_t>(refreshed->refreshed_volumes),
                                                        static_cast<uint32_t>(refreshed->failed_volumes),
                                                        refreshed->needs_elevation, refreshed->elapsed_secs}};
        }
        if (const auto* err = decoded_as<Response::ErrV2>(response)) {
            return DaemonRefreshOutcome{DaemonRefreshRefused{err->reason}};
        }
    }
    return make_error(kRefreshUnfinished);
}

}  // namespace norvex::daemon_client
