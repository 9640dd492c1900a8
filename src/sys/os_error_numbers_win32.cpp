/*
 * Matches Win32 error codes, one per question: 5 answers the permission check and 112 the
 * storage-full check; other numbers give false.
 */
#include "sys/os_error_numbers.hpp"

namespace norvex::sys {

namespace {
constexpr uint64_t kErrorAccessDenied = 5;  // ERROR_ACCESS_DENIED
constexpr uint64_t kErrorDiskFull = 112;    // ERROR_DISK_FULL
}  // namespace

bool is_permission_error_number(uint64_t number) { return number == kErrorAccessDenied; }

bool is_storage_full_error_number(uint64_t number) { return number == kErrorDiskFull; }

}  // namespace norvex::sys
