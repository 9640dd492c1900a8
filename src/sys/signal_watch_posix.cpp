#include "sys/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "sys/files.hpp"

namespace norvex::sys {
namespace {

constexpr char kSignalled = 'T';

// The write end of the active watch's pipe, or -1. Lock-free, so the handler may read it.
std::atomic<int> g_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_termination_signal(int) {
    const int saved_errno = errno;
    const int fd = g_signal_pipe.load();
    // The write end never blocks: once the pipe is full, the signals already in it are enough.
    if (fd >= 0) (void)!::write(fd, &kSignalled, 1);
    errno = saved_errno;
}

int pipe_for_signals(int fds[2]) {
    if (::pipe(fds) != 0) return errno;
    for (int fd : {fds[0], fds[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return 0;
}

// Waits until `fd` has a byte to read, taking signals with `taking` as the mask for the wait alone. The
// watcher blocks the watched signals at every other moment, so the handler only ever interrupts this
// wait: ThreadSanitizer runs a handler at once only inside such a blocking call, and holds back one that
// lands elsewhere until the thread next passes through the C library in a way that lets it run.
int wait_readable(int fd, const sigset_t& taking) {
    pollfd readable{fd, POLLIN, 0};
#ifdef __APPLE__
    // No ppoll: the mask is set around the poll instead, which takes signals a little before and after.
    sigset_t kept;
    ::pthread_sigmask(SIG_SETMASK, &taking, &kept);
    const int rc = ::poll(&readable, 1, -1);
    const int saved_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    errno = saved_errno;
    return rc;
#else
    return ::ppoll(&readable, 1, nullptr, &taking);
#endif
}

}  // namespace

struct TerminationSignalWatch::State {
    int read_fd = -1;
    int write_fd = -1;
    std::vector<int> signals;
    std::vector<struct sigaction> previous;  // one per signal, in the same order
    std::thread watcher;
    std::thread::id starter;
    sigset_t blocked_by_start{};  // the watched signals the starting thread did not block before

    void restore_handlers() {
        for (size_t i = 0; i < previous.size(); ++i) ::sigaction(signals[i], &previous[i], nullptr);
        previous.clear();
    }
    void unblock_on_starter() {
        if (std::this_thread::get_id() == starter) ::pthread_sigmask(SIG_UNBLOCK, &blocked_by_start, nullptr);
    }
};

Result<std::unique_ptr<TerminationSignalWatch>> TerminationSignalWatch::start(std::function<void()> on_signal,
                                                                              WatchedSignals watched) {
    int fds[2];
    if (int rc = pipe_for_signals(fds); rc != 0) return make_error(os_error_text(rc));
    auto fail = [&](int error) -> Error {
        ::close(fds[0]);
        ::close(fds[1]);
        return make_error(os_error_text(error));
    };
    int expected = -1;
    if (!g_signal_pipe.compare_exchange_strong(expected, fds[1])) return fail(EBUSY);

    auto state = std::make_unique<State>();
    state->read_fd = fds[0];
    state->write_fd = fds[1];
    state->signals = {SIGTERM};
    if (watched == WatchedSignals::termination_and_interrupt) state->signals.push_back(SIGINT);
    // A signal sent to the process goes to any one thread that does not block it, and that thread may be
    // unable to act on it: under ThreadSanitizer an idle pool worker asleep in a raw futex call may hold
    // it for as long as the process lives. So the starting thread, and every thread made from it from
    // now on, blocks the watched signals, and the watcher alone takes them, while it waits.
    sigset_t watched_set;
    ::sigemptyset(&watched_set);
    for (const int signal_number : state->signals) ::sigaddset(&watched_set, signal_number);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &watched_set, &before);
    state->starter = std::this_thread::get_id();
    ::sigemptyset(&state->blocked_by_start);
    for (const int signal_number : state->signals)
        if (!::sigismember(&before, signal_number)) ::sigaddset(&state->blocked_by_start, signal_number);
    try {
        // Ends when the write end is closed and every byte before that has been answered.
        state->watcher = std::thread([fd = fds[0], signals = state->signals, on_signal = std::move(on_signal)] {
            sigset_t taking;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &taking);
            for (const int signal_number : signals) ::sigdelset(&taking, signal_number);
            char byte = 0;
            for (;;) {
                if (wait_readable(fd, taking) < 0 && errno == EINTR) continue;
                const ssize_t n = ::read(fd, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                on_signal();
            }
        });
    } catch (const std::exception&) {
        state->unblock_on_starter();
        g_signal_pipe.store(-1);
        return fail(EAGAIN);
    }
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : state->signals) {
        struct sigaction previous {};
        if (::sigaction(signal_number, &action, &previous) == 0) {
            state->previous.push_back(previous);
            continue;
        }
        const int error = errno;
        state->restore_handlers();
        state->unblock_on_starter();
        g_signal_pipe.store(-1);
        ::close(fds[1]);
        state->watcher.join();
        ::close(fds[0]);
        return make_error(os_error_text(error));
    }
    return std::unique_ptr<TerminationSignalWatch>(new TerminationSignalWatch(std::move(state)));
}

TerminationSignalWatch::TerminationSignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

TerminationSignalWatch::~TerminationSignalWatch() {
    // First, while the handler is still ours: a signal kept pending for the starting thread is answered too.
    state_->unblock_on_starter();
    state_->restore_handlers();
    g_signal_pipe.store(-1);
    ::close(state_->write_fd);
    state_->watcher.join();
    ::close(state_->read_fd);
}

}  // namespace norvex::sys
