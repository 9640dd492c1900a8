// Runs the macOS system tools as child processes. The walker calls these from every pool thread at
// once, so each child starts with only the descriptors handed to it (POSIX_SPAWN_CLOEXEC_DEFAULT):
// a sibling's pipe leaking into another child would hold that pipe open past its own child's exit.
#include "platform/macos/system_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "unicode.hpp"

extern char** environ;

namespace norvex {

namespace {

struct Finished {
    int status = 0;
    std::string output;
};

// Starts argv[0] with the arguments, standard input and error on /dev/null, and returns its standard
// output once it has exited; none when it cannot be started.
std::optional<Finished> run_capturing_output(std::vector<std::string> argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);

    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }

    Finished finished;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) finished.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(pipe_fds[0]);
    while (waitpid(pid, &finished.status, 0) < 0 && errno == EINTR) {
    }
    return finished;
}

class ChildProcessTools final : public SystemTools {
public:
    std::string preferred_languages() const override {
        auto run = run_capturing_output({"/usr/bin/defaults", "read", "-g", "AppleLanguages"});
        if (!run || !unicode::is_valid_utf8(run->output)) return {};
        return std::move(run->output);
    }

    std::optional<std::string> strings_file_as_plist(const std::string& path) const override {
        auto run = run_capturing_output({"/usr/bin/plutil", "-convert", "xml1", "-o", "-", path});
        if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return std::nullopt;
        return std::move(run->output);
    }
};

}  // namespace

const SystemTools& platform_system_tools() {
    static const ChildProcessTools tools;
    return tools;
}

}  // namespace norvex
