/*
 * Remembers when this process last launched a daemon, so that another start within the launch
 * window is turned away. reserve records the time and hands out a numbered reservation, whose
 * destructor takes the record back unless it has been disarmed. A mutex guards the time and the
 * counter.
 */
#include "client/pending_launch.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "protocol/daemon_paths.hpp"
#include "sys/process.hpp"

namespace norvex::daemon_client {
namespace {

std::chrono::milliseconds test_clock_offset() {
    if (daemon_pipe_name() == kProductionPipeName) return {};
    auto text = sys::env_var("_MFT_TEST_LAUNCH_CLOCK_OFFSET_MS");
    if (!text) return {};
    uint64_t millis = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), millis);
    // The whole text must be a number: "12x" or an overflowing value counts as no offset.
    if (error != std::errc() || end != text->data() + text->size()) return {};
    return std::chrono::milliseconds(millis);
}

}  // namespace

bool launch_is_pending(LaunchClock::time_point launched_at, LaunchClock::time_point now) {
    // A launch time ahead of now counts as pending, so the subtraction below is never negative.
    if (launched_at > now) return true;
    // With a window of 5 s, 4999 ms floors to 4 and is still pending, while 5000 ms is not.
    return std::chrono::floor<std::chrono::seconds>(now - launched_at) < kLaunchWindow;
}

LaunchClock::time_point launch_clock_now() { return LaunchClock::now() + test_clock_offset(); }

// The source gives up its pointer, so only one of the two objects releases the launch.
PendingLaunchReservation::PendingLaunchReservation(PendingLaunchReservation&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)), launch_(other.launch_) {}

PendingLaunchReservation::~PendingLaunchReservation() {
    if (record_ != nullptr) record_->release(launch_);
}

PendingLaunch& PendingLaunch::process() {
    static PendingLaunch record;
    return record;
}

std::optional<PendingLaunchReservation> PendingLaunch::reserve(LaunchClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (launched_at_ && launch_is_pending(*launched_at_, now)) return std::nullopt;
    launched_at_ = now;
    // Each reservation gets a new number, by which release recognises it. An expired launch time
    // has just been overwritten.
    return PendingLaunchReservation(this, ++launches_);
}

void PendingLaunch::release(uint64_t launch) {
    std::lock_guard lock(mutex_);
    // If launch 1 outlived its window and launch 2 was reserved since, a late release of 1 must
    // not erase the record of 2.
    if (launch == launches_) launched_at_.reset();
}

void PendingLaunch::clear() {
    std::lock_guard lock(mutex_);
    // The counter is left alone, so numbers are not reused and older reservations stay
    // distinguishable.
    launched_at_.reset();
}

bool PendingLaunch::pending_at(LaunchClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!launched_at_) return false;
    if (launch_is_pending(*launched_at_, now)) return true;
    // An expired record is dropped on the way, so this query can change state.
    launched_at_.reset();
    return false;
}

}  // namespace norvex::daemon_client
