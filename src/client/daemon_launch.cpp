/*
 * Finds the daemon program and starts it either directly or through the elevation prompt. Both
 * starts look for the program through daemon_exe_path, but the direct one passes the root as a
 * separate argument, while the elevated one builds a single parameter string and so has to quote
 * it. Environment overrides for the elevation query are read only when the pipe name is not the
 * production one.
 */
#include "client/daemon_launch.hpp"

#include <optional>

#include "base/unicode.hpp"
#include "client/daemon_client.hpp"
#include "protocol/daemon_paths.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::daemon_client {
namespace {

// Decodes whole code points, so white space outside ASCII also leads to quoting.
bool holds_white_space(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        if (unicode::is_white_space(unicode::decode_next(text, pos))) return true;
    }
    return false;
}

std::optional<std::string> test_elevation() {
    if (daemon_pipe_name() == kProductionPipeName) return std::nullopt;
    return sys::env_var("_MFT_TEST_ELEVATION");
}

}  // namespace

std::optional<std::string> daemon_program_beside(const Result<std::string>& path) {
    if (!path) return std::nullopt;
    const std::string directory = sys::parent_path(*path);
    if (directory.empty()) return std::nullopt;
    std::string candidate = sys::join_path(directory, kDaemonExecutable);
    auto status = sys::query_status(candidate);
    // Three cases end here: the status query failed, nothing exists at that path, or a directory
    // has the program's name.
    if (!status || !status->has_value() || (*status)->kind == sys::FileKind::directory) return std::nullopt;
    return candidate;
}

std::string daemon_exe_path() {
    // The function's own address tells the system which module holds this code; in an add-on that
    // is the library, not the host program.
    if (auto beside_module = daemon_program_beside(sys::module_path_of(reinterpret_cast<const void*>(&daemon_exe_path)))) {
        return *beside_module;
    }
    return daemon_program_beside(sys::current_executable_path()).value_or(std::string(kDaemonExecutable));
}

std::string quoted_daemon_root(std::string_view root) {
    if (!root.empty() && !holds_white_space(root)) return std::string(root);
    size_t body = root.size();
    while (body > 0 && root[body - 1] == '\\') --body;
    std::string quoted = "\"";
    quoted.append(root);
    quoted.append(root.size() - body, '\\');
    quoted += '"';
    return quoted;
}

Result<void> launch_daemon(const std::string& root) {
    const std::string program = daemon_exe_path();
    auto started = sys::spawn_detached(program, {"daemon", "-r", root}, {{"_MFT_ALLOW_UNELEVATED_DAEMON", "1"}});
    if (!started) return make_error(kUnelevatedStartFailed + program + "): " + started.error());
    return {};
}

Result<void> launch_daemon_elevated(const std::string& root) {
    // Runs before quoting, because quoted_daemon_root does not escape quotes inside the root.
    if (root.find('"') != std::string::npos) return make_error(kRootHoldsQuote);
    const std::string program = daemon_exe_path();
    auto started = sys::shell_execute_elevated(program, "daemon -r " + quoted_daemon_root(root));
    if (!started) return make_error(kStartFailed + started.error());
    // ShellExecuteW reports success as a value above 32; anything lower is an error code, which
    // goes into the message.
    if (*started > 32) return {};
    return make_error("UAC 启动 daemon 失败或被取消 (ShellExecuteW=" + std::to_string(*started) + ", binary=" + program + ")");
}

Result<bool> is_process_elevated() {
    if (auto seam = test_elevation()) {
        // An unrecognised value is an error rather than a fallback to the real query, so a
        // mistyped setting shows up.
        if (*seam == "elevated" || *seam == "unelevated") return *seam == "elevated";
        return make_error("读取当前进程提升状态失败: _MFT_TEST_ELEVATION=" + *seam);
    }
    auto elevated = sys::process_is_elevated();
    if (elevated) return *elevated;
    const sys::ElevationQueryError& error = elevated.error();
    // The prefix tells which of the two system steps failed: opening the process token or reading
    // from it.
    const char* step = error.step == sys::ElevationQueryError::Step::open_token ? "打开当前进程 token 失败: "
                                                                                  : "读取当前进程提升状态失败: ";
    return make_error(step + error.cause);
}

}  // namespace norvex::daemon_client
