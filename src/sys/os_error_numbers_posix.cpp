/*
 * Matches errno values: EPERM counts as a permission error beside EACCES, and an exhausted quota
 * (EDQUOT) as full storage beside ENOSPC.
 */
#include "sys/os_error_numbers.hpp"

#include <cerrno>

namespace norvex::sys {

namespace {
bool is_errno(uint64_t number, int code) { return number == static_cast<uint64_t>(code); }
}  // namespace

bool is_permission_error_number(uint64_t number) { return is_errno(number, EACCES) || is_errno(number, EPERM); }

bool is_storage_full_error_number(uint64_t number) { return is_errno(number, ENOSPC) || is_errno(number, EDQUOT); }

}  // namespace norvex::sys
