#include "support/forked_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace norvex::testing {

int run_in_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end_child_now(int code) { ::_exit(code); }

}  // namespace norvex::testing
