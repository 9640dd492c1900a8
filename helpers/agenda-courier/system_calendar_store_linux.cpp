// The system calendar store where the platform has none: the file named by _AGENDA_COURIER_TEST_STORE,
// or else a store whose access was refused, so that a snapshot reports the denial.
#include <memory>

#include "agenda-courier/file_calendar_store.hpp"
#include "sys/process.hpp"

namespace norvex::agenda {

Result<std::unique_ptr<CalendarStore>> open_system_calendar_store() {
    const std::optional<std::string> path = sys::env_var("_AGENDA_COURIER_TEST_STORE");
    if (!path) return std::unique_ptr<CalendarStore>(std::make_unique<FileCalendarStore>(StoreState{}, std::string()));
    auto state = read_store_file(*path);
    if (!state) return std::move(state).take_error();
    return std::unique_ptr<CalendarStore>(std::make_unique<FileCalendarStore>(std::move(state).value(), *path));
}

}  // namespace norvex::agenda
