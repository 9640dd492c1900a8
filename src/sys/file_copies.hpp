// A second name for a file's bytes: a hard link where the file system has them, else a durable copy. Both
// ask the fault hook (sys/fault.hpp) first, as every file operation does: link and copy at the new name,
// with the existing file as the site's `from`; the copy's closing sync asks again as a sync of the copy.
#pragma once

#include <string>

#include "base/result.hpp"

namespace norvex::sys {

// Makes to a second name of the file at from (CreateHardLinkW; link(2) on POSIX). Fails when to exists or
// the file system has no hard links. The new name is durable only once its directory is synced.
Result<void> link_file(const std::string& from, const std::string& to);

// Copies the bytes of from to to, replacing a file there, and syncs the copy (CopyFileExW, then a flush;
// on POSIX a read-write loop ending in fsync). As with link_file, the name waits for its directory's sync.
Result<void> copy_file_synced(const std::string& from, const std::string& to);

}  // namespace norvex::sys
