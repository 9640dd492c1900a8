#include "sys/process_spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <thread>

#include "sys/files.hpp"

extern char** environ;

namespace norvex::sys {
namespace {

class SpawnFileActions {
public:
    SpawnFileActions() { valid_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (valid_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // Standard input, output and error on the null device.
    int null_standard_streams() {
        if (!valid_) return ENOMEM;
        for (int fd : {0, 1, 2}) {
            int mode = fd == 0 ? O_RDONLY : O_WRONLY;
            if (int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", mode, 0); rc != 0) return rc;
        }
        return 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool valid_ = false;
};

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        // Without a thread the ended child stays a zombie until the host exits; the start itself succeeded.
    }
}

}  // namespace

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    SpawnFileActions actions;
    if (int rc = actions.null_standard_streams(); rc != 0) return make_error(os_error_text(rc));
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp reports a program that cannot be executed as its result, so no error pipe is needed.
    if (int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ); rc != 0) {
        return make_error(os_error_text(rc));
    }
    reap_in_background(pid);
    return {};
}

Result<std::string> current_executable_path() {
#ifdef __APPLE__
    uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (::_NSGetExecutablePath(path.data(), &size) != 0) return make_error(os_error_text(ENAMETOOLONG));
    path.resize(path.find('\0'));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return make_error(os_error_text(errno));
    return std::string(resolved);
#else
    std::string path(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return make_error(os_error_text(errno));
    if (static_cast<size_t>(length) >= path.size()) return make_error(os_error_text(ENAMETOOLONG));
    path.resize(static_cast<size_t>(length));
    return path;
#endif
}

}  // namespace norvex::sys
