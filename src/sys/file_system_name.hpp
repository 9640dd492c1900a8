// The names of Linux file-system types, which statfs reports only as a number. Linux only: macOS names the
// type itself and Windows has no such numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvex::sys {

// "ext4", "tmpfs", "proc", ... for statfs's f_type (its low 32 bits, where every type number lies); "unknown"
// for a type not named here. devtmpfs reports tmpfs's number (or ramfs's), so only the mount table tells it
// apart.
std::string_view linux_file_system_name(uint32_t f_type);

}  // namespace norvex::sys
