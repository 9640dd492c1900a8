/*
 * Places the directory under temp_directory and creates it on request. When creation fails,
 * foreign_entry_text is asked first, and its text replaces the creation error.
 */
#include "sys/user_directory.hpp"

#include "sys/files.hpp"
#include "sys/private_dir.hpp"
#include "sys/process.hpp"

namespace norvex::sys {

std::string user_directory() { return join_path(temp_directory(), "norvex"); }

Result<std::string> make_user_directory() {
    std::string path = user_directory();
    if (auto made = create_private_directory(path); !made) {
        if (auto taken = foreign_entry_text(path)) return make_error(std::move(*taken));
        return make_error(path + ": " + made.error());
    }
    return path;
}

}  // namespace norvex::sys
