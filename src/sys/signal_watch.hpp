// Turns the termination signal (SIGTERM) into an ordinary call on a thread of our own. The handler does
// only what is safe inside a signal handler, writing one byte to a pipe; a watcher thread reads the pipe
// and makes the call, so the callback may lock, allocate and queue work like any other code.
//
// One watch per process at a time. The callback runs on the watcher thread, once per signal received.
// Dropping the watch restores the previous disposition, answers the signals already received and joins
// the watcher.
#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"

namespace norvex::sys {

class TerminationSignalWatch {
public:
    // Fails with the system's reason when the pipe, the thread or the handler cannot be set up, and when
    // another watch is active.
    static Result<std::unique_ptr<TerminationSignalWatch>> start(std::function<void()> on_signal);

    ~TerminationSignalWatch();
    TerminationSignalWatch(const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

private:
    struct State;
    explicit TerminationSignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace norvex::sys
