/*
 * Turns the store's authorization status into a grant, a denial with a message, or, while the user
 * is undecided, one blocking request. The answer comes in on another thread and crosses over in a
 * shared block guarded by a semaphore. A denial is a successful result; only a timeout or a store
 * error makes the Result fail.
 */
#include "agenda-courier/access.hpp"

#include <memory>
#include <semaphore>

#include "agenda-courier/courier_errors.hpp"

namespace norvex::agenda {

namespace {

// Shared by the waiter and the store's callback; whichever lets go last frees it, so an answer after the
// time-out writes into live memory.
struct PendingAnswer {
    std::binary_semaphore answered{0};
    bool granted = false;
    std::optional<std::string> error;
};

PermissionOutcome denied(std::string_view message) { return PermissionOutcome{std::string(message)}; }

}  // namespace

bool is_modern_system(uint32_t os_major_version) { return os_major_version >= 14; }

Result<PermissionOutcome> request_event_access(CalendarStore& store, bool modern, std::chrono::milliseconds timeout) {
    auto pending = std::make_shared<PendingAnswer>();
    store.request_access(modern ? AccessKind::full : AccessKind::events,
                         [pending](bool granted, std::optional<std::string> error) {
                             // Both fields must be written before the release: it is what
                             // publishes them to the waiting thread.
                             pending->granted = granted;
                             pending->error = std::move(error);
                             pending->answered.release();
                         });
    // After a time-out the fields must not be read, since the callback may be writing them at that
    // moment.
    if (!pending->answered.try_acquire_for(timeout)) return make_error(std::string(errors::kPermissionRequestTimeout));
    if (pending->error) return make_error(*pending->error);
    if (pending->granted) return PermissionOutcome{};
    return denied(kNotGrantedMessage);
}

Result<PermissionOutcome> resolve_access(CalendarStore& store, std::chrono::milliseconds timeout) {
    const bool modern = is_modern_system(store.os_major_version());
    switch (store.authorization_status()) {
        case kNotDetermined: return request_event_access(store, modern, timeout);
        case kRestricted:
        case kDenied: return denied(kNotGrantedMessage);
        case kFullAccess: return PermissionOutcome{};
        case kWriteOnly: return denied(modern ? kNotGrantedMessage : kWriteOnlyMessage);
        // A status outside the known values counts as denied, so an unfamiliar number does not
        // open the calendar.
        default: return denied(kUnknownStatusMessage);
    }
}

}  // namespace norvex::agenda
