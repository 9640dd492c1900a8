// Turns the termination signal (SIGTERM), and when asked the interrupt (SIGINT), into an ordinary call on
// a thread of our own. The handler does
// only what is safe inside a signal handler, writing one byte to a pipe; a watcher thread reads the pipe
// and makes the call, so the callback may lock, allocate and queue work like any other code.
//
// One watch per process at a time. The callback runs on the watcher thread, once per signal received.
// Dropping the watch restores the previous disposition, answers the signals already received and joins
// the watcher.
//
// On POSIX only the watcher takes the watched signals: `start` blocks them on the calling thread, so every
// thread made from it afterwards blocks them too. Start the watch before the program makes its threads.
// The starting thread unblocks them again when it drops the watch; threads made meanwhile keep them
// blocked. Programs started through sys/process_spawn.hpp begin with no signal blocked.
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
