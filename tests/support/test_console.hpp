// A console of the test's own, for what a program does with the console it was started from: the test
// process leaves whatever console it had, makes a new one, starts programs on it and sends it the control
// events a user would (Ctrl+C, Ctrl+Break). It swallows those events itself, so they end none but the
// programs that share the console. Windows only; one per process at a time, used from one thread.
#pragma once

#ifdef _WIN32
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "support/watched_process.hpp"

namespace norvex::testing {

enum class ControlEvent : uint8_t { ctrl_c, ctrl_break };

class TestConsole {
public:
    static Result<std::unique_ptr<TestConsole>> open();
    ~TestConsole();
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;

    // Starts argv[0] (a path) with the arguments on this console, as a program started by hand from it:
    // standard input on the null device, standard output and error on the console's screen, the test's
    // environment.
    Result<WatchedProcess> start(const std::vector<std::string>& argv) const;

    // The ids of the processes attached to the console, this one included.
    std::vector<uint32_t> process_ids() const;

    // Sends the event to every process attached to the console and returns once this process has received
    // it too; an error when it cannot be sent or does not arrive within a minute.
    Result<void> send(ControlEvent event);

private:
    TestConsole() = default;
};

}  // namespace norvex::testing
#endif
