// Files the ordinary file calls cannot make: named pipes, directory chains deeper than the system's path
// limit, entries of another user. For tests of readers that must cope with them. POSIX only.
#pragma once

#include <cstdint>
#include <string>

namespace norvex::testing {

// Creates a named pipe at path (no process ever opens its other end). False when it cannot.
bool make_fifo(const std::string& path);

// Creates `depth` nested directories named `name` below dir and an empty file `leaf` in the deepest one,
// each relative to its parent, so that the whole path may be longer than any path the system accepts.
bool make_deep_chain(const std::string& dir, const std::string& name, int depth, const std::string& leaf);

// Hands the entry itself (a link is not followed) to user and group id `id`; only root may. False when
// that fails.
bool give_to_user(const std::string& path, uint32_t id);

// Removes what make_deep_chain made (whole-path removal fails on such a chain).
void remove_deep_chain(const std::string& dir, const std::string& name, int depth, const std::string& leaf);

}  // namespace norvex::testing
