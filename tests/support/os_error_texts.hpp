// The system's texts for failures that tests provoke on purpose, as this platform's file layer reports
// them: one situation carries a different number per system (errno on POSIX, Win32 codes on Windows),
// and Windows words its messages its own way.
#pragma once

#include <string>

#include "sys/files.hpp"

namespace norvex::testing {

#ifdef _WIN32

inline std::string missing_directory_text() { return sys::os_error_text(3); }  // ERROR_PATH_NOT_FOUND
inline std::string not_a_directory_text() { return sys::os_error_text(267); }   // ERROR_DIRECTORY
inline std::string empty_mapping_text() { return sys::os_error_text(1006); }   // ERROR_FILE_INVALID

inline std::string nul_byte_text() { return sys::os_error_text(123); }          // ERROR_INVALID_NAME
// A name no file can have: the W functions would cut it at the NUL.
inline std::string unqueryable_name() { return std::string("a\0b", 3); }
inline std::string unqueryable_number() { return "(os error 123)"; }  // ERROR_INVALID_NAME

#else

inline std::string missing_directory_text() { return sys::os_error_text(2); }  // ENOENT
inline std::string not_a_directory_text() { return sys::os_error_text(20); }   // ENOTDIR
inline std::string empty_mapping_text() { return sys::os_error_text(22); }     // EINVAL

inline std::string nul_byte_text() { return sys::os_error_text(22); }          // EINVAL
// Longer than any file name.
inline std::string unqueryable_name() { return std::string(300, 'n'); }
inline std::string unqueryable_number() { return "(os error 36)"; }  // ENAMETOOLONG

#endif

}  // namespace norvex::testing
