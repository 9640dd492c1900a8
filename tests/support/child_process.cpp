#include "support/child_process.hpp"

#ifndef _WIN32
#include <grp.h>
#include <oneapi/tbb/global_control.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "sys/loaded_module.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"

namespace norvex::testing {

namespace {

// Names the routine a fresh start of the test program runs, and its arguments, one per line.
constexpr const char* kChildVariable = "NORVEX_TEST_CHILD_ROUTINE";

std::map<std::string, ChildRoutine::Body>& routines() {
    static std::map<std::string, ChildRoutine::Body> registered;
    return registered;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

int run_body(const std::string& name, const std::vector<std::string>& args) {
    const auto found = routines().find(name);
    if (found == routines().end()) return 127;
    found->second(args);
    return 0;
}

}  // namespace

ChildRoutine::ChildRoutine(std::string name, Body body) : name_(std::move(name)) {
    routines().emplace(name_, std::move(body));
}

#ifdef _WIN32

int ChildRoutine::run(const std::vector<std::string>& args) const {
    auto program = sys::current_executable_path();
    if (!program) return -1;
    std::string request = name_;
    for (const std::string& arg : args) request += "\n" + arg;
    auto run = sys::run_capturing_output({*program}, {{kChildVariable, request}});
    return run ? run->exit_code : -1;
}

bool limit_address_space(uint64_t) { return false; }

#else

namespace {

// The pool's workers may be leaving their arena, holding its locks, at the moment of a fork: the child, in
// which they do not exist, would wait for those locks forever at its first parallel loop. They are ended
// first; the pool starts afresh in whichever process uses it next.
void end_pool_workers() {
    tbb::task_scheduler_handle pool{tbb::attach{}};
    (void)tbb::finalize(pool, std::nothrow);
}

// A child running body; it ends by SIGALRM's default action when seconds is not 0 and it runs that long.
pid_t start_child(uint32_t seconds, const std::function<int()>& body) {
    end_pool_workers();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (seconds != 0) ::alarm(seconds);
        ::_exit(body());
    }
    return pid;
}

int wait_for(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int returning_zero(const std::function<void()>& body) {
    body();
    return 0;
}

}  // namespace

int ChildRoutine::run(const std::vector<std::string>& args) const {
    return wait_for(start_child(0, [&] { return run_body(name_, args); }));
}

int run_in_child(const std::function<void()>& body) { return run_in_child_within(0, body); }

int run_in_child_within(uint32_t seconds, const std::function<void()>& body) {
    return wait_for(start_child(seconds, [&] { return returning_zero(body); }));
}

std::vector<int> run_in_children(int count, const std::function<void(int)>& body) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) children.push_back(start_child(0, [&] { return returning_zero([&] { body(i); }); }));
    std::vector<int> statuses;
    for (pid_t child : children) statuses.push_back(wait_for(child));
    return statuses;
}

bool running_as_root() { return ::geteuid() == 0; }

bool become_user(uint32_t id) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(id)) == 0 && ::setuid(static_cast<uid_t>(id)) == 0;
}

bool limit_address_space(uint64_t headroom) {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    uint64_t mapped_pages = 0;
    if (!(statm >> mapped_pages)) return false;
    const uint64_t limit = mapped_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit cap{limit, limit};
    return ::setrlimit(RLIMIT_AS, &cap) == 0;
#else
    (void)headroom;
    return false;
#endif
}

#endif

std::optional<int> run_requested_child(const std::vector<std::string>& program_args) {
    const auto request = sys::env_var(kChildVariable);
    if (!request) return std::nullopt;
    // What a routine prints reaches the parent byte for byte, as on POSIX.
    sys::use_binary_standard_streams();
    std::vector<std::string> lines = split_lines(*request);
    const std::string name = lines.front();
    std::vector<std::string> args(lines.begin() + 1, lines.end());
    if (!program_args.empty()) args.insert(args.end(), program_args.begin() + 1, program_args.end());
    return run_body(name, args);
}

void end_child_now(int code) { std::_Exit(code); }

void end_at_file_operation(uint64_t k, std::function<int()> status, std::function<bool(const sys::FaultSite&)> counts) {
    sys::set_fault_hook([k, status = std::move(status), counts = std::move(counts),
                         seen = uint64_t{0}](const sys::FaultSite& site) mutable -> std::optional<std::string> {
        if ((!counts || counts(site)) && ++seen == k) end_child_now(status());
        return std::nullopt;
    });
}

}  // namespace norvex::testing
