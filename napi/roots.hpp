// Where each root's cache lies and which drive a root names. Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvex::addon {

// The upper-case drive letter of a root that begins with a letter and ':', else '/'.
char drive_of_root(std::string_view root);

// The cache file (version 1) or generation-store base (version 2) of one root under the caller's base path.
// A single root uses the base itself; with several roots each root gets its own file inside
// "<base>.volumes": "<L>.cache" for a whole drive (its letter, ':' and nothing but separators),
// "root-<FNV-1a 64 of the trimmed root, '/' as '\', no trailing separator>.cache" for a directory below a
// drive, and "root-<FNV-1a 64 of its normalized text>.cache" for a root without a drive letter.
std::string volume_cache_path(std::string_view base, std::string_view root, bool several_roots);

}  // namespace norvex::addon
