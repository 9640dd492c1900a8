// The directory that holds what belongs to this user alone: the daemon's first-instance locks, and its
// stores and log when no LOCALAPPDATA names a base. It is derived from the effective user alone, never from
// variables that differ between sessions, so every process of one user finds the same one; and it lies
// where no other user can make it first. Stateless; thread-safe.
#pragma once

#include <string>

#include "base/result.hpp"

namespace norvex::sys {

// POSIX: "<home>/.norvex" when the password database gives the user a usable home (an existing directory
// of the user's own that no one else may write to), else "/tmp/norvex-<uid>". Windows: "norvex" in the
// temporary directory, which lies in the user's profile. Creates nothing.
std::string user_directory();

// user_directory, created for its owner alone when missing; refused when its own entry is another user's
// or a link (with private_dir.hpp's foreign_entry_text), or not a directory (with the path and the
// system's reason). On POSIX a mode wider than 0700 is narrowed to it. Returns the path.
Result<std::string> make_user_directory();

}  // namespace norvex::sys
