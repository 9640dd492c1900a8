/*
 * Forks and execs a program, then follows it by polling. The constructor records the child's pid,
 * and `running()` makes a non-blocking wait that stores the raw status once the child has ended.
 * The other methods consult that status before they signal, because a reaped pid may already
 * belong to another process.
 */
#include "support/background_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "sys/files.hpp"

namespace norvex::testing {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

// Only calls that are safe between fork and exec in a process with other threads.
[[noreturn]] void exec_child(char* const* argv, const char* out_path, const char* err_path) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 127 stands for a failed redirection as well as a failed exec; the parent still sees
    // `started()` as true.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv);
    ::_exit(127);
}

}  // namespace

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& command, const std::string& out_path,
                                     const std::string& err_path) {
    // Built before the fork, since allocating in the child could deadlock on a heap lock another
    // thread held.
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(argv.data(), out_path.c_str(), err_path.c_str());
    pid_ = pid;
}

BackgroundProgram::~BackgroundProgram() {
    if (!started() || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool BackgroundProgram::running() {
    if (!started() || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
}

void BackgroundProgram::send_signal(int signal_number) {
    // An ended child is reaped here first, so the signal is skipped.
    if (running()) ::kill(pid_, signal_number);
}

std::optional<int> BackgroundProgram::wait_for_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Keeps the destructor from killing and waiting for this pid again.
        status_ = status;
        return std::nullopt;
    }
    // `status_` is empty here when the fork failed.
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
}

std::string wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto content = sys::read_file(path);
        // A failed read counts as empty text, so polling may begin before the file exists.
        std::string current = content ? *content : std::string();
        // The deadline is tested after the search, so even a zero limit reads the file once.
        if (current.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return current;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace norvex::testing
