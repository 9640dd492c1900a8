#include "sys/drive_path.hpp"

namespace norvex::sys {

std::optional<std::string> platform_drive_root(char letter) {
    if (letter == 'C' || letter == 'c') return std::string("/");
    return std::nullopt;
}

}  // namespace norvex::sys
