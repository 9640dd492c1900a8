// Runs a function in a forked copy of the test process, for tests that must end a process abruptly
// (a crash in the middle of a write). POSIX only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace norvex::testing {

// Runs body in a child process and waits for it. The child ends with status 0 after body returns, or
// earlier through end_child_now. Returns the child's exit status, or -1 when it did not exit normally.
int run_in_child(const std::function<void()>& body);

// Runs body(0) to body(count - 1) in as many children at once and waits for all of them; their exit
// statuses in order, as run_in_child gives them.
std::vector<int> run_in_children(int count, const std::function<void(int)>& body);

// run_in_child for an operation that must not block: the child is killed when it has not ended after
// `seconds`, and the result is then -1.
int run_in_child_within(uint32_t seconds, const std::function<void()>& body);

// Ends the calling (child) process at once with status code, as a crash would: no destructors, no
// flushing of buffers.
[[noreturn]] void end_child_now(int code);

// Whether the test process runs as root, which alone may run a child as another user.
bool running_as_root();

// Makes the calling (child) process run as user and group id `id` alone. False when that fails.
bool become_user(uint32_t id);

// Caps the calling (child) process's address space at what it maps now plus headroom bytes, so that a
// large allocation fails as it would on a machine short of memory. False where no such cap is enforced.
bool limit_address_space(uint64_t headroom);

}  // namespace norvex::testing
