// What the add-on does with the search daemon over its local stream: start it, stop it, and ask it
// for searches, counts and a refresh. Every call opens its own connection; the only state shared between
// calls is the pending-launch record (pending_launch.hpp). Safe to call from any thread; the calls block
// for the whole exchange with the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/search_result.hpp"
#include "protocol/status.hpp"

namespace norvex::daemon_client {

inline constexpr const char* kAlreadyRunning = "daemon 已在运行中";
inline constexpr const char* kStartPending = "daemon 正在启动";
inline constexpr const char* kStartFailed = "启动 daemon 失败: ";
inline constexpr const char* kElevatedWindowsOnly = "startDaemonElevated 仅适用于 Windows；其它平台使用 startDaemon";
inline constexpr const char* kNotRunning = "daemon 未运行";
inline constexpr const char* kRefreshUnfinished = "daemon refresh 未返回完成状态";

// Brings up the daemon program for a root once a start has recorded its launch; the error text is the
// start's.
using LaunchStep = Result<void> (*)(const std::string& root);

// Probes the daemon, records the launch, probes again and then runs launch; fails with kAlreadyRunning
// when the daemon answers either probe, kStartPending while a launch is pending, or the launch's error.
// A successful launch stays recorded; a start that fails leaves no record behind.
Result<void> start_daemon(const std::string& root, LaunchStep launch);

// The macOS launch: quelmar-search "daemon" "-r" root, the program beside the host's executable when it
// exists there, else the one found on PATH.
Result<void> launch_beside_executable(const std::string& root);

// The macOS variant has no elevated start; a running daemon is still reported as such.
Result<void> start_daemon_elevated();

// Whether the stop request reached a daemon.
bool stop_daemon();

struct DaemonSearchOutput {
    // In reply order; never directories, applications by the path's ending (".app", ".exe", ".lnk").
    std::vector<SearchResult> results;
    uint32_t total_found = 0;  // low 32 bits of the daemon's count
    double elapsed_ms = 0.0;
};

// Nothing when the daemon cannot be reached.
std::optional<DaemonSearchOutput> daemon_search(const std::string& query, uint32_t limit);

struct DaemonCounts {
    uint32_t total = 0;  // each the low 32 bits of the daemon's count
    uint32_t files = 0;
    uint32_t dirs = 0;
    double elapsed_secs = 0.0;
};

// Nothing when the daemon cannot be reached or sends no status line.
std::optional<DaemonCounts> daemon_status();

struct DaemonRefreshed {
    uint32_t refreshed_volumes = 0;  // low 32 bits of the daemon's counts
    uint32_t failed_volumes = 0;
    bool needs_elevation = false;
    double elapsed_secs = 0.0;
};

// A refresh the daemon refused with a structured reason.
struct DaemonRefreshRefused {
    SearchStatusReason reason;
};

using DaemonRefreshOutcome = std::variant<DaemonRefreshed, DaemonRefreshRefused>;

// Fails with kNotRunning, the daemon's error message, or kRefreshUnfinished.
Result<DaemonRefreshOutcome> daemon_refresh();

}  // namespace norvex::daemon_client
