/*
 * Builds a drive's root from its letter unchecked and takes the mask from Windows.
 */
#include <windows.h>

#include "sys/drive_path.hpp"

namespace norvex::sys {

std::optional<std::string> platform_drive_root(char letter) { return std::string{letter, ':', '\\'}; }

uint32_t platform_drive_mask() { return static_cast<uint32_t>(::GetLogicalDrives()); }

}  // namespace norvex::sys
