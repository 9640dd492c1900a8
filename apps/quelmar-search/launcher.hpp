// The launcher side of the "daemon" subcommand: makes sure one daemon runs, started as a detached child of
// this very program with its standard output and error in the daemon log, and waits until it answers on
// its pipe. Owns nothing past its return: the child runs on, unwatched. Single-threaded; meant for one
// launch per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sys/files.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::quelmar {

// A log this large or larger is moved aside to "daemon.log.1" before the next child starts.
inline constexpr uint64_t kLogRotationBytes = uint64_t{16} << 20;

inline constexpr std::chrono::seconds kReadyTimeout{300};

// "<daemon_base_directory>/logs/daemon.log" (protocol/daemon_paths.hpp), every separator the host's own
// (sys::kHostSeparator). Creates nothing.
std::string daemon_log_path();

// Makes the log's directories (each created for its owner alone and refused when it is a link or another
// user's), rotates the log when it is a regular file of ours of kLogRotationBytes or more (failures of the
// rotation ignored), then opens it for appending, never through a link. The error is the launcher's whole
// message: "创建 daemon 日志目录失败: {}" or "打开 daemon 日志失败: {}".
Result<sys::File> open_daemon_log(const std::string& log_path);

// The launcher record: "ELEVATION_LAUNCHER " and a compact JSON object of the four keys in name order,
// then "\n". Fails on a root that is not valid UTF-8.
Result<std::string> launcher_record(bool console_visible, uint64_t observed_at_unix_ms, uint32_t pid,
                                    std::string_view root);

// "exit code: " and the code: decimal, or "0x" and lower-case hex when its top bit is set (a Windows
// exception status).
std::string exit_code_text(uint32_t code);

// Probes the daemon every 100 ms until it answers (ready), the child (when one is given) has ended, or
// `limit` has passed.
Result<void> wait_for_daemon_ready(sys::ChildProcess* child, std::chrono::milliseconds limit = kReadyTimeout);

// Where the launcher writes its messages (standard error in the program).
using MessageOutput = std::function<void(std::string_view)>;

// The whole launch for the root; the process's exit status: 0 when a daemon answers, 1 on failure.
int launch_daemon(const std::string& root, const MessageOutput& err);

}  // namespace norvex::quelmar
