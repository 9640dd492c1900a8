// The texts of private_dir.hpp that every platform shares.
#include "sys/private_dir.hpp"

namespace norvex::sys {

std::string taken_by_other_user_text(std::string_view path, uint32_t owner_uid) {
    return std::string(path) + " 已被其他用户 (uid " + std::to_string(owner_uid) + ") 占用";
}

std::string link_text(std::string_view path) { return std::string(path) + " 是符号链接"; }

}  // namespace norvex::sys
