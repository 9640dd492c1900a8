/*
 * Turns each add-on call into an exchange with the daemon and converts the decoded reply into the
 * add-on's own types. Starting also goes through the process-wide pending-launch record, in a
 * fixed order: probe, reserve, probe again, launch, keep. A successful stop, or a first probe that
 * is answered, clears that record, so a later start is not held back by an old launch.
 */
#include "client/daemon_client.hpp"

#include "client/daemon_exchange.hpp"
#include "client/daemon_launch.hpp"
#include "client/pending_launch.hpp"
#include "client/transport.hpp"
#include "protocol/ipc.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::daemon_client {
namespace {

std::string daemon_program() {
    return daemon_program_beside(sys::current_executable_path()).value_or(std::string(kDaemonExecutable));
}

// The comparison is case-sensitive: "a.exe" counts as an application, "A.EXE" does not.
bool names_an_app(std::string_view path) {
    return path.ends_with(".app") || path.ends_with(".exe") || path.ends_with(".lnk");
}

}  // namespace

Result<void> start_daemon(const std::string& root, LaunchStep launch) {
    PendingLaunch& record = PendingLaunch::process();
    if (daemon_answers()) {
        // The daemon is up, so the recorded launch has done its job; left in place, it could make
        // a start soon after the daemon exits report a pending launch.
        record.clear();
        return make_error(kAlreadyRunning);
    }
    // Checking and recording happen under one lock, so of two simultaneous starts only one gets
    // the reservation. Each failing return below destroys it, which removes the record.
    auto reservation = record.reserve(launch_clock_now());
    if (!reservation) return make_error(kStartPending);
    // The daemon may have come up between the probe and the reservation.
    if (daemon_answers()) return make_error(kAlreadyRunning);
    if (auto launched = launch(root); !launched) return launched;
    // Without this, the reservation's destructor would drop the record on return, and another
    // start could launch a second daemon while the first is still coming up.
    reservation->keep();
    return {};
}

Result<void> launch_beside_executable(const std::string& root) {
    auto started = sys::spawn_detached(daemon_program(), {"daemon", "-r", root});
    if (!started) return make_error(kStartFailed + started.error());
    return {};
}

Result<void> start_daemon_elevated() {
    if (daemon_answers()) {
        PendingLaunch::process().clear();
        return make_error(kAlreadyRunning);
    }
    // This function has no successful outcome; the probe only decides which error is reported.
    return make_error(kElevatedWindowsOnly);
}

bool stop_daemon() {
    // When no daemon is reached the record stays, since a launch may still be under way.
    if (!exchange(Request{Request::Stop{}}, transport::kInteractive)) return false;
    PendingLaunch::process().clear();
    return true;
}

std::optional<DaemonSearchOutput> daemon_search(const std::string& query, uint32_t limit) {
    transport::Limits limits = transport::kInteractive;
    // The limit is applied twice: the daemon gets it in the request, and the transport gets it as
    // its own bound on the reply.
    limits.max_results = limit;
    auto lines = exchange(Request{Request::Search{query, limit, '/'}}, limits);
    if (!lines) return std::nullopt;
    // Error lines do not make the search fail: a reply holding nothing else gives empty results
    // and zero counts.
    SearchReply reply = read_search_reply(*lines);
    DaemonSearchOutput output;
    output.results.reserve(reply.paths.size());
    for (std::string& path : reply.paths) {
        // Must be worked out before the path is moved into the result, after which the string's
        // content is unspecified.
        const bool is_app = names_an_app(path);
        output.results.push_back({std::move(path), false, is_app});
    }
    output.total_found = static_cast<uint32_t>(reply.total_found);
    output.elapsed_ms = reply.elapsed_ms;
    return output;
}

std::optional<DaemonCounts> daemon_status() {
    auto lines = exchange(Request{Request::Status{}}, transport::kInteractive);
    if (!lines) return std::nullopt;
    auto reply = first_reply_of<Response::Status>(*lines);
    if (!reply) return std::nullopt;
    const auto& status = std::get<Response::Status>(reply->message);
    return DaemonCounts{static_cast<uint32_t>(status.total), static_cast<uint32_t>(status.files),
                        static_cast<uint32_t>(status.dirs), status.elapsed_secs};
}

Result<DaemonRefreshOutcome> daemon_refresh() {
    auto lines = exchange(Request{Request::Refresh{}}, transport::kRefresh);
    if (!lines) return make_error(kNotRunning);
    // The earliest matching line decides, whatever the order of the kinds listed here.
    auto reply = first_reply_of<Response::Err, Response::Refreshed, Response::ErrV2>(*lines);
    if (!reply) return make_error(kRefreshUnfinished);
    if (const auto* err = std::get_if<Response::Err>(&reply->message)) return make_error(err->message);
    // A structured refusal is returned as a value, so callers must check which alternative the
    // outcome holds; a plain error message becomes a failure instead.
    if (const auto* err = std::get_if<Response::ErrV2>(&reply->message)) {
        return DaemonRefreshOutcome{DaemonRefreshRefused{err->reason}};
    }
    // Only Refreshed is left of the three kinds searched for, so this get cannot throw.
    const auto& refreshed = std::get<Response::Refreshed>(reply->message);
    return DaemonRefreshOutcome{DaemonRefreshed{static_cast<uint32_t>(refreshed.refreshed_volumes),
                                                static_cast<uint32_t>(refreshed.failed_volumes),
                                                refreshed.needs_elevation, refreshed.elapsed_secs}};
}

}  // namespace norvex::daemon_client
