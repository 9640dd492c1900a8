/*
 * Forks children, runs a function in each and turns the way they ended into an int. The run
 * functions share start_child and wait_for; the remaining functions are meant to be called inside
 * the child, except running_as_root, which only asks.
 */
#include "support/forked_child.hpp"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace norvex::testing {

namespace {

// A child running body; it ends by SIGALRM's default action when seconds is not 0 and it runs that long.
pid_t start_child(uint32_t seconds, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Set in the child, so the parent has no timer.
        if (seconds != 0) ::alarm(seconds);
        body();
        ::_exit(0);
    }
    return pid;
}

int wait_for(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    // A signal handled in the parent may interrupt the wait; only then is it tried again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_forked(uint32_t seconds, const std::function<void()>& body) { return wait_for(start_child(seconds, body)); }

}  // namespace

int run_in_child(const std::function<void()>& body) { return run_forked(0, body); }

std::vector<int> run_in_children(int count, const std::function<void(int)>& body) {
    std::vector<pid_t> children;
    // All children start before the first wait. Capturing i by reference is fine, since each fork
    // has its own copy of it.
    for (int i = 0; i < count; ++i) children.push_back(start_child(0, [&] { body(i); }));
    std::vector<int> statuses;
    for (pid_t child : children) statuses.push_back(wait_for(child));
    return statuses;
}

int run_in_child_within(uint32_t seconds, const std::function<void()>& body) { return run_forked(seconds, body); }

void end_child_now(int code) { ::_exit(code); }

bool running_as_root() { return ::geteuid() == 0; }

bool become_user(uint32_t id) {
    // The user id goes last: once root is given up, the groups could no longer be changed.
    return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(id)) == 0 && ::setuid(static_cast<uid_t>(id)) == 0;
}

bool limit_address_space(uint64_t headroom) {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    uint64_t mapped_pages = 0;
    if (!(statm >> mapped_pages)) return false;
    // statm counts pages: 1000 pages of 4096 bytes with a headroom of 1000000 give a limit of
    // 5096000.
    const uint64_t limit = mapped_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit cap{limit, limit};
    return ::setrlimit(RLIMIT_AS, &cap) == 0;
#else
    (void)headroom;
    return false;
#endif
}

}  // namespace norvex::testing
