// A process the test did not start itself, such as the daemon a launcher left running, held by a handle
// opened from its id, so that the test can see it end and end it when it does not. Windows only: there a
// handle pins the process, so its id cannot pass to another one meanwhile. Move-only; one thread.
#pragma once

#ifdef _WIN32
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.hpp"

namespace norvex::testing {

class WatchedProcess {
public:
    // An error when no process has that id or it cannot be opened.
    static Result<WatchedProcess> open(uint32_t id);

    WatchedProcess(WatchedProcess&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    WatchedProcess& operator=(WatchedProcess&&) = delete;
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;
    // Ends the process when it still runs: a failed test leaves nothing behind.
    ~WatchedProcess();

    // Whether the process has ended, waiting up to `limit` for it.
    bool ended_within(std::chrono::milliseconds limit);

    uint32_t id() const;

    // Its exit code once it has ended; nothing while it runs.
    std::optional<uint32_t> exit_code();

private:
    explicit WatchedProcess(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace norvex::testing
#endif
