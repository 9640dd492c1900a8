#include "quelmar-search/launcher.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "client/daemon_exchange.hpp"
#include "client/daemon_launch.hpp"
#include "protocol/daemon_paths.hpp"
#include "sys/platform.hpp"
#include "sys/private_dir.hpp"
#include "sys/process.hpp"

namespace norvex::quelmar {
namespace {

// Raw volume access needs administrator rights only on Windows; elsewhere an unelevated launcher goes on
// unelevated rather than asking for rights it does not need.
constexpr bool kRelaunchesElevated = sys::kPlatformName == "win32";

constexpr std::chrono::milliseconds kReadyPollInterval{100};

// The directory holding "logs" is checked as well: whoever may write there could swap "logs" for a link.
Result<void> make_log_directories(const std::string& log_directory) {
    const std::string product_directory = sys::parent_path(log_directory);
    if (auto made = sys::create_directories(sys::parent_path(product_directory)); !made) return made;
    if (auto made = sys::create_private_directory(product_directory); !made) return made;
    return sys::create_private_directory(log_directory);
}

// A failed step leaves the log where it is; the launch goes on either way.
void rotate_log(const std::string& log_path) {
    auto size = sys::own_regular_file_size(log_path);
    if (!size || !*size || **size < kLogRotationBytes) return;
    const std::string predecessor = log_path + ".1";
    (void)sys::remove_tree(predecessor);
    (void)sys::publish_rename(log_path, predecessor);
}

// Waiting after the elevated relaunch, which only the Windows build makes: the relaunched instance starts
// the daemon, so there is no child to watch here.
int relaunch_elevated(const std::string& root, const MessageOutput& err) {
    err("当前权限不足，正在通过 UAC 请求管理员权限...\n");
    if (auto launched = daemon_client::launch_daemon_elevated(root); !launched) {
        err("启动 daemon 失败: " + launched.error() + "\n");
        return 1;
    }
    err("UAC 已确认，正在等待 daemon 就绪...\n");
    if (auto ready = wait_for_daemon_ready(nullptr); !ready) {
        err("启动 daemon 失败: " + ready.error() + "\n");
        return 1;
    }
    err("daemon 已就绪。\n");
    return 0;
}

}  // namespace

std::string daemon_log_path() {
    std::string path = sys::join_path(sys::join_path(daemon_base_directory(), "logs"), "daemon.log");
    // The launcher shows this path to the user, who reads it in the system's own form.
    std::replace(path.begin(), path.end(), '/', sys::kHostSeparator);
    return path;
}

Result<sys::File> open_daemon_log(const std::string& log_path) {
    if (auto made = make_log_directories(sys::parent_path(log_path)); !made) {
        return make_error("创建 daemon 日志目录失败: " + made.error());
    }
    rotate_log(log_path);
    auto log = sys::File::open_append(log_path);
    if (!log) return make_error("打开 daemon 日志失败: " + log.error());
    return log;
}

Result<std::string> launcher_record(bool console_visible, uint64_t observed_at_unix_ms, uint32_t pid,
                                    std::string_view root) {
    json::Document record;
    record["consoleVisible"] = console_visible;
    record["observedAtUnixMs"] = observed_at_unix_ms;
    record["pid"] = pid;
    record["root"] = std::string(root);
    auto text = json::to_compact(record);
    if (!text) return std::move(text).take_error();
    return "ELEVATION_LAUNCHER " + *text + "\n";
}

std::string exit_code_text(uint32_t code) {
    if (code < 0x80000000u) return "exit code: " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + hex;
}

Result<void> wait_for_daemon_ready(sys::ChildProcess* child, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (daemon_client::daemon_answers()) return {};
        if (child != nullptr) {
            auto ended = child->poll();
            if (!ended) return make_error("检查 daemon 进程失败: " + ended.error());
            if (*ended) return make_error("daemon 在 IPC 就绪前退出: " + exit_code_text(**ended));
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
            return make_error("等待 daemon 就绪超时（" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " 秒）");
        }
        std::this_thread::sleep_for(kReadyPollInterval);
    }
}

int launch_daemon(const std::string& root, const MessageOutput& err) {
    if (daemon_client::daemon_answers()) {
        err("daemon 已在运行中。\n");
        return 0;
    }
    bool elevated = false;
    if (sys::env_var("_MFT_ALLOW_UNELEVATED_DAEMON") != "1") {
        auto checked = daemon_client::is_process_elevated();
        if (!checked) {
            err("无法判断 daemon 权限: " + checked.error() + "\n");
            return 1;
        }
        if (!*checked && kRelaunchesElevated) return relaunch_elevated(root, err);
        elevated = *checked;
    }
    // The child runs this very program; without its path there is nothing to start.
    if (auto executable = sys::current_executable_path(); !executable) {
        err("启动 daemon 失败: " + executable.error() + "\n");
        return 1;
    }
    const std::string log_path = daemon_log_path();
    auto log = open_daemon_log(log_path);
    if (!log) {
        err(log.error() + "\n");
        return 1;
    }
    if (elevated) {
        auto record = launcher_record(sys::console_window_visible(), sys::unix_time_ms(), sys::current_process_id(), root);
        auto written = record ? log->write_all(*record) : Result<void>(std::move(record).take_error());
        if (!written) err("记录提权启动器状态失败: " + written.error() + "\n");
    }
    auto error_stream = log->duplicate();
    if (!error_stream) {
        err("复制 daemon 日志句柄失败: " + error_stream.error() + "\n");
        return 1;
    }
    auto child = sys::spawn_self({"daemon", "-r", root}, *log, *error_stream, {{"_MFT_DAEMON", "1"}});
    if (!child) {
        err("启动 daemon 失败: " + child.error() + "\n");
        return 1;
    }
    err("daemon 后台进程已创建 (PID: " + std::to_string(child->id()) + ")，正在等待就绪...\n");
    err("日志: " + log_path + "\n");
    if (auto ready = wait_for_daemon_ready(&*child); !ready) {
        err("启动 daemon 失败: " + ready.error() + "\n");
        return 1;
    }
    err("daemon 已就绪。使用 'quelmar-search status' 查看状态。\n");
    return 0;
}

}  // namespace norvex::quelmar
