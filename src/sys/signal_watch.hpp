// Turns the termination signal (SIGTERM), and when asked the interrupt (SIGINT), into an ordinary call on
// a thread of our own. The handler does
// only what is safe inside a signal handler, writing one byte to a pipe; a watcher thread reads the pipe
// and makes the call, so the callback may lock, allocate and queue work like any other code.
//
// One watch per process at a time. The callback runs on the watcher thread, once per signal received.
// Dropping the watch restores the previous disposition, answers the signals already received and joins
// the watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace norvex::sys {

// Which requests to end are watched. On Windows the termination is Ctrl+Break, the console closing or the
// system shutting down, and the interrupt Ctrl+C.
enum class WatchedSignals : uint8_t { termination, termination_and_interrupt };

class TerminationSignalWatch {
public:
    // Fails with the system's reason when the pipe, the thread or the handler cannot be set up, and when
    // another watch is active.
    static Result<std::unique_ptr<TerminationSignalWatch>> start(std::function<void()> on_signal,
                                                                 WatchedSignals watched = WatchedSignals::termination);

    ~TerminationSignalWatch();
    TerminationSignalWatch(const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

private:
    struct State;
    explicit TerminationSignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace norvex::sys
