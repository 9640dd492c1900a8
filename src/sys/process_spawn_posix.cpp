#include "sys/process_spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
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
#include <string_view>
#include <thread>
#include <utility>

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

    // Standard input, output and error on the null device, except output when output_fd is given.
    int null_standard_streams(int output_fd = -1, int error_fd = -1) {
        if (!valid_) return ENOMEM;
        for (int fd : {0, 1, 2}) {
            int rc = 0;
            const int given = fd == 1 ? output_fd : fd == 2 ? error_fd : -1;
            if (given >= 0)
                rc = ::posix_spawn_file_actions_adddup2(&actions_, given, fd);
            else
                rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            if (rc != 0) return rc;
        }
        return 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool valid_ = false;
};

// What a started program begins with besides its streams: no blocked signal, whatever the starting thread
// blocks (a termination signal watch blocks its signals on every thread but its own).
class SpawnAttributes {
public:
    SpawnAttributes() {
        error_ = ::posix_spawnattr_init(&attributes_);
        initialised_ = error_ == 0;
        sigset_t none;
        ::sigemptyset(&none);
        if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (error_ == 0) error_ = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() {
        if (initialised_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

#ifdef __APPLE__
    // Closes every descriptor in the child that the file actions do not hand over.
    void close_other_descriptors() {
        if (error_ == 0) error_ = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT);
    }
#endif
    // The system's error when they could not be made, else 0.
    int error() const { return error_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool initialised_ = false;
    int error_ = 0;
};

// A pipe whose ends are closed on exec, so no other child inherits them.
int cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
    if (::pipe(fds) != 0) return errno;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
#else
    return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

// An argument holding a NUL byte would reach the program cut short, as another argument.
Result<void> check_arguments(const std::string& program, const std::vector<std::string>& args) {
    if (auto checked = check_no_nul(program); !checked) return checked;
    for (const std::string& arg : args)
        if (auto checked = check_no_nul(arg); !checked) return checked;
    return {};
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// This process's environment with `added` in place of the variables of the same names. The texts live in
// `storage`; the pointers stay valid while it does.
std::vector<char*> environment_with(const std::vector<AddedVariable>& added, std::vector<std::string>& storage) {
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const AddedVariable& variable : added) replaced = replaced || variable.name == name;
        if (!replaced) envp.push_back(*entry);
    }
    storage.clear();
    storage.reserve(added.size());
    for (const AddedVariable& variable : added) {
        storage.push_back(variable.name + "=" + variable.value);
        envp.push_back(storage.back().data());
    }
    envp.push_back(nullptr);
    return envp;
}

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

// The program a child execs to run this executable again. Linux names the running image itself, whatever
// has happened to its path since; elsewhere the path read at start is what there is.
#ifdef __APPLE__
Result<std::string> self_image() { return current_executable_path(); }
#else
Result<std::string> self_image() { return std::string("/proc/self/exe"); }
#endif

// In the forked child: fd becomes the target descriptor, inherited across exec. Only async-signal-safe
// calls: other threads of the parent may have held locks at the fork.
bool install_descriptor(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// In the forked child: a source that sits on a standard descriptor (a parent started with its standard
// streams closed opens the log there) would be overwritten by an earlier install, so it is copied above
// them first; -1 when that fails.
int above_standard_descriptors(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(other.handle_), id_(std::exchange(other.id_, 0)), exit_code_(other.exit_code_) {}

ChildProcess::~ChildProcess() {
    if (id_ != 0 && !exit_code_) reap_in_background(static_cast<pid_t>(id_));
}

Result<std::optional<uint32_t>> ChildProcess::poll() {
    if (exit_code_) return exit_code_;
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) return make_error(os_error_text(errno));
    if (ended == 0) return std::optional<uint32_t>{};
    // The shells' convention for a child ended by a signal.
    exit_code_ = WIFSIGNALED(status) ? 128 + static_cast<uint32_t>(WTERMSIG(status)) : static_cast<uint32_t>(WEXITSTATUS(status));
    return exit_code_;
}

Result<ChildProcess> spawn_self(const std::vector<std::string>& args, const File& output, const File& error,
                                const std::vector<AddedVariable>& added) {
    auto executable = current_executable_path();
    if (!executable) return std::move(executable).take_error();
    auto image = self_image();
    if (!image) return std::move(image).take_error();
    if (auto checked = check_arguments(*executable, args); !checked) return std::move(checked).take_error();
    // Everything the child needs is made before the fork, which leaves it only async-signal-safe calls.
    std::vector<char*> argv = argv_of(*executable, args);
    std::vector<std::string> storage;
    std::vector<char*> envp = environment_with(added, storage);
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input < 0) return make_error(os_error_text(errno));
    // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
    int report[2];
    if (int rc = cloexec_pipe(report); rc != 0) {
        ::close(null_input);
        return make_error(os_error_text(rc));
    }
    const int out_fd = static_cast<int>(output.native_handle());
    const int err_fd = static_cast<int>(error.native_handle());
    sigset_t no_signals;
    ::sigemptyset(&no_signals);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // As the attributes of the other starts give it: the program begins with no signal blocked.
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        int failure = 0;
        const int input = above_standard_descriptors(null_input);
        const int out = above_standard_descriptors(out_fd);
        const int err = above_standard_descriptors(err_fd);
        if (input < 0 || out < 0 || err < 0 || !install_descriptor(input, 0) || !install_descriptor(out, 1) ||
            !install_descriptor(err, 2)) {
            failure = errno;
        } else {
            ::execve(image->c_str(), argv.data(), envp.data());
            failure = errno;
        }
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    const int fork_error = errno;
    ::close(report[1]);
    ::close(null_input);
    if (pid < 0) {
        ::close(report[0]);
        return make_error(os_error_text(fork_error));
    }
    int failure = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return make_error(os_error_text(failure));
    }
    return ChildProcess(-1, static_cast<uint32_t>(pid));
}

Result<int64_t> shell_execute_elevated(const std::string&, const std::string&) {
    return make_error(os_error_text(ENOTSUP));
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<AddedVariable>& added) {
    if (auto checked = check_arguments(program, args); !checked) return checked;
    SpawnFileActions actions;
    if (int rc = actions.null_standard_streams(); rc != 0) return make_error(os_error_text(rc));
    SpawnAttributes attributes;
    if (int rc = attributes.error(); rc != 0) return make_error(os_error_text(rc));
    std::vector<char*> argv = argv_of(program, args);
    std::vector<std::string> storage;
    std::vector<char*> envp = environment_with(added, storage);
    pid_t pid = 0;
    // posix_spawnp reports a program that cannot be executed as its result, so no error pipe is needed.
    if (int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        rc != 0) {
        return make_error(os_error_text(rc));
    }
    reap_in_background(pid);
    return {};
}

Result<CapturedRun> run_capturing_output(const std::vector<std::string>& argv, const std::vector<AddedVariable>& added,
                                         const File* error) {
    if (argv.empty()) return make_error(os_error_text(EINVAL));
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (auto checked = check_arguments(argv[0], rest); !checked) return std::move(checked).take_error();
    int fds[2];
    if (int rc = cloexec_pipe(fds); rc != 0) return make_error(os_error_text(rc));
    SpawnFileActions actions;
    // The write end (and the error file) are dup2'ed onto the child's streams, which clears their
    // close-on-exec flag there only.
    const int error_fd = error ? static_cast<int>(error->native_handle()) : -1;
    if (int rc = actions.null_standard_streams(fds[1], error_fd); rc != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return make_error(os_error_text(rc));
    }
    SpawnAttributes attributes;
#ifdef __APPLE__
    // pipe() and the flags set after it are two steps, so another thread's child may have inherited them.
    attributes.close_other_descriptors();
#endif
    if (int rc = attributes.error(); rc != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return make_error(os_error_text(rc));
    }
    std::vector<char*> args = argv_of(argv[0], rest);
    std::vector<std::string> storage;
    std::vector<char*> envp = environment_with(added, storage);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), envp.data());
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return make_error(os_error_text(spawned));
    }
    CapturedRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            run.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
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

Result<std::string> module_path_of(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] != '/') {
        return make_error(not_found_text());
    }
    return std::string(info.dli_fname);
}

}  // namespace norvex::sys
