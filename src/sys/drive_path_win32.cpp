#include "sys/drive_path.hpp"

namespace norvex::sys {

std::optional<std::string> platform_drive_root(char letter) { return std::string{letter, ':', '\\'}; }

}  // namespace norvex::sys
