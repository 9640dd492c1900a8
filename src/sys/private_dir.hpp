// Directories and files a process may trust inside a directory that others can write to (the shared
// temporary directory, or a user's directory seen by a launcher running as root): never reached through a
// symbolic link, and only when they belong to the process's effective user. Windows keeps them in the
// user's own profile, so there only links (any reparse point) are refused and owners are not compared.
// Every call asks the fault hook (sys/fault.hpp) first. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

// Creates the directory, which only its owner may enter (mode 0700), when it is missing (its parent must
// exist), then checks it as check_own_directory does; a directory already there keeps its mode.
Result<void> create_private_directory(const std::string& path);

// Refuses a path whose own entry is a symbolic link (the system's too-many-links error), anything but a
// directory (not-a-directory), or a directory of another user (operation-not-permitted).
Result<void> check_own_directory(const std::string& path);

// "<path> 已被其他用户 (uid N) 占用": a name in a shared directory that another user took first.
std::string taken_by_other_user_text(std::string_view path, uint32_t owner_uid);

// "<path> 是符号链接": a link where a directory of one's own belongs.
std::string link_text(std::string_view path);

// Why the path's own entry cannot be this user's, for messages: taken_by_other_user_text when it belongs to
// another user (POSIX), "<path> 是符号链接" when it is a link of this user's (on Windows any reparse point);
// nothing when it is missing, is this user's and no link, or cannot be read.
std::optional<std::string> foreign_entry_text(const std::string& path);

// The file's size when the path's own entry is a regular file of this user; nothing when it is missing or
// anything else (a link, a directory, another user's file).
Result<std::optional<uint64_t>> own_regular_file_size(const std::string& path);

}  // namespace norvex::sys
