// What an "(os error N)" number means on the platform that produced it. Error texts carry the platform's
// own numbering (errno values on POSIX, Win32 error codes on Windows), so the same number can mean
// different things per build.
#pragma once

#include <cstdint>

namespace norvex::sys {

bool is_permission_error_number(uint64_t number);
bool is_storage_full_error_number(uint64_t number);

}  // namespace norvex::sys
