// The process-wide record of the last daemon launch this process started (PENDING_LAUNCH). A launch
// younger than 180 seconds counts as pending: the daemon is starting, so no second one is started and the
// status query reports "starting". One record per process, shared by every JavaScript environment in it;
// its mutex is held only to check or change the record, never while talking to the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace norvex::daemon_client {

using LaunchClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kLaunchWindow{180};

// The age counts in whole seconds, so 179.9 s is still pending; a launch time after now is pending too.
bool launch_is_pending(LaunchClock::time_point launched_at, LaunchClock::time_point now);

// The monotonic clock the record is kept on. In test configuration (_MFT_TEST_PIPE_SUFFIX selects a test
// pipe) _MFT_TEST_LAUNCH_CLOCK_OFFSET_MS, a decimal count of milliseconds, moves it forward, so that
// tests can let the launch window pass without waiting for it.
LaunchClock::time_point launch_clock_now();

class PendingLaunch;

// Held by a start from the moment it records its launch. Unless kept, it empties the record when it goes
// away, so a start that failed or found the daemon running leaves no pending launch behind. A record that
// was emptied and taken by another start meanwhile is that start's and stays.
class PendingLaunchReservation {
public:
    PendingLaunchReservation(PendingLaunchReservation&& other) noexcept;
    PendingLaunchReservation& operator=(PendingLaunchReservation&&) = delete;
    ~PendingLaunchReservation();
    void keep() { record_ = nullptr; }

private:
    friend class PendingLaunch;
    PendingLaunchReservation(PendingLaunch* record, uint64_t launch) : record_(record), launch_(launch) {}
    PendingLaunch* record_;
    uint64_t launch_;
};

class PendingLaunch {
public:
    static PendingLaunch& process();

    // Records now as the launch time, unless a launch is still pending (then the record stays).
    std::optional<PendingLaunchReservation> reserve(LaunchClock::time_point now);
    void clear();
    // Whether a launch is pending at now; a record that has run out is emptied.
    bool pending_at(LaunchClock::time_point now);

private:
    friend class PendingLaunchReservation;
    // Empties the record if it still holds the launch of that reservation.
    void release(uint64_t launch);

    std::mutex mutex_;
    std::optional<LaunchClock::time_point> launched_at_;
    // Counts the launches recorded, so a reservation knows whether the record is still its own.
    uint64_t launches_ = 0;
};

}  // namespace norvex::daemon_client
