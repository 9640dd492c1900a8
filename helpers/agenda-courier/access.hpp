// Calendar access: the decision by authorization status, and the one bounded request for access when
// the user has not decided yet. Called once per run from the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "agenda-courier/calendar_store.hpp"

namespace norvex::agenda {

inline constexpr std::string_view kNotGrantedMessage =
    "未授予当前应用读取系统日程的权限，请在 macOS 的“隐私与安全性 -> 日历”中开启“完全日历访问权限”。";
inline constexpr std::string_view kWriteOnlyMessage =
    "当前应用仅具备添加事件权限，无法读取系统日程。请在 macOS 的“隐私与安全性 -> 日历”中改为“完全日历访问权限”。";
inline constexpr std::string_view kUnknownStatusMessage = "无法确认当前应用的系统日历权限状态。";

// How long the user has to answer the access prompt.
inline constexpr std::chrono::milliseconds kAccessRequestTimeout{15000};

// Granted, or denied with the message for the host.
struct PermissionOutcome {
    std::optional<std::string> denial;
    bool granted() const { return !denial.has_value(); }
};

// The full-access system: macOS 14 and later.
bool is_modern_system(uint32_t os_major_version);

// Asks the store for access (full access when modern) and waits up to timeout for the answer. An answer
// that comes later is dropped; the state it writes lives as long as the store's callback holds it.
// Fails with the timeout error or with the store's error, which wins over a grant.
Result<PermissionOutcome> request_event_access(CalendarStore& store, bool modern, std::chrono::milliseconds timeout);

// The decision for the store's status: granted, denied, or the request when not determined.
Result<PermissionOutcome> resolve_access(CalendarStore& store, std::chrono::milliseconds timeout);

}  // namespace norvex::agenda
