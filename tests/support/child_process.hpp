// Runs test code in a child process, for tests that must end a process abruptly (a crash in the middle of a
// write) or cap its memory. The code is a routine registered by name with texts for arguments, so that it
// can run in a fork of the test process on POSIX and in a fresh start of the test program on Windows (the
// test program's main hands over to the routine named in its environment, see run_requested_child).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/fault.hpp"

namespace norvex::testing {

class ChildRoutine {
public:
    using Body = std::function<void(const std::vector<std::string>& args)>;

    // Registers body under name; define routines at namespace scope, so that a fresh start of the test
    // program knows them before main runs.
    ChildRoutine(std::string name, Body body);

    // Runs the routine with args in a child process and waits for it. The child ends with status 0 after
    // the body returns, or earlier through end_child_now. Returns the child's exit status, or -1 when it
    // did not exit normally or could not be started.
    int run(const std::vector<std::string>& args) const;

private:
    std::string name_;
};

#ifndef _WIN32
// POSIX only, for what a Windows test cannot set up anyway (named pipes in a file's place, address-space
// caps): body runs in a fork of the test process, which ends with status 0 after body returns, or earlier
// through end_child_now. The child's exit status, or -1 when it did not exit normally.
int run_in_child(const std::function<void()>& body);

// run_in_child for an operation that must not block: the child is killed when it has not ended after
// `seconds`, and the result is then -1.
int run_in_child_within(uint32_t seconds, const std::function<void()>& body);

// Runs body(0) to body(count - 1) in as many children at once and waits for all of them; their exit
// statuses in order, as run_in_child gives them.
std::vector<int> run_in_children(int count, const std::function<void(int)>& body);

// Whether the test process runs as root, which alone may run a child as another user.
bool running_as_root();

// Makes the calling (child) process run as user and group id `id` alone. False when that fails.
bool become_user(uint32_t id);
#endif

// Called first by the test program's main: when the process was started for a child routine, runs it and
// gives the status to exit with (the program's own arguments follow the routine's); nothing otherwise.
std::optional<int> run_requested_child(const std::vector<std::string>& program_args);

// Ends the calling (child) process at once with status code, as a crash would: no destructors, no
// flushing of buffers.
[[noreturn]] void end_child_now(int code);

// From now on the calling (child) process ends as a crash would, with status status(), at the k-th file
// operation (counted from 1) that the fault hook is asked about and `counts` accepts (every one when
// empty).
void end_at_file_operation(uint64_t k, std::function<int()> status = [] { return 42; },
                           std::function<bool(const sys::FaultSite&)> counts = {});

// Caps the calling (child) process's address space at what it maps now plus headroom bytes, so that a
// large allocation fails as it would on a machine short of memory. False where no such cap is enforced.
bool limit_address_space(uint64_t headroom);

}  // namespace norvex::testing
