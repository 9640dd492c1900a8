// Starting the daemon program: where it lives, how a root travels through the system's elevation prompt,
// and whether this process already runs elevated. Shared by the quelmar-search launcher and the Windows
// add-on, which starts the program elevated through launch_daemon_elevated. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sys/platform.hpp"

namespace norvex::daemon_client {

inline constexpr std::string_view kDaemonExecutable =
    sys::kPlatformName == "win32" ? "quelmar-search.exe" : "quelmar-search";

inline constexpr const char* kRootHoldsQuote = "daemon root 不能包含双引号";
inline constexpr const char* kUnelevatedStartFailed = "非提权启动 daemon 失败 (";

// The daemon program in the directory of the module or program at path, when a file (not a directory) of
// that name is there; nothing when the path is an error or has no directory.
std::optional<std::string> daemon_program_beside(const Result<std::string>& path);

// The daemon program beside the module that holds this code (the program itself, or the add-on library)
// when such a file exists there, else beside the running executable, else the bare name, which the system
// looks up when it starts the program. Never fails.
std::string daemon_exe_path();

// The root as one command-line argument: unchanged when it is not empty and holds no White_Space;
// otherwise in double quotes, with a run of backslashes at its end doubled so that it cannot escape the
// closing quote. The caller has refused a root holding a double quote.
std::string quoted_daemon_root(std::string_view root);

// Starts the daemon program (daemon_exe_path) with "daemon" "-r" root, null standard streams and
// _MFT_ALLOW_UNELEVATED_DAEMON set to "1", so that it serves without elevation; does not wait for it.
Result<void> launch_daemon(const std::string& root);

// Starts the daemon program with "daemon -r <root>" through the elevation prompt, without waiting for
// it. A root holding a double quote is refused before anything starts; POSIX has no such prompt and
// fails with "启动 daemon 失败: " and the system's not-supported error.
Result<void> launch_daemon_elevated(const std::string& root);

// Whether this process runs with administrator rights. In test configuration (a test pipe suffix),
// _MFT_TEST_ELEVATION "elevated" or "unelevated" stands in for the system's answer, and any other value
// of it fails as the system's query would.
Result<bool> is_process_elevated();

}  // namespace norvex::daemon_client
