// The directory-walk fallback of the Windows builders: a Windows directory tree (a drive root such as "C:\" or
// any directory) listed on the walkers' engine (volume/tree_walk.hpp) and built into a Windows-style
// MftDatabase, for a root that is not a whole volume or a volume whose Master File Table cannot be enumerated.
// Skips symbolic links and junctions and names that are not valid Unicode; an excluded directory (its name equal
// to an excluded name with ASCII letters folded) is an entry but is not read. Each walk numbers its entries
// from 1 in pre-order, so concurrent walks share nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex {

// The walk with its progress lines on standard output. The root is converted to a host path through the drive
// converter (sys/drive_path.hpp); messages name it as given.
Result<MftDatabase> walk_volume_and_build_db(const std::string& root, std::vector<std::string> excludes);

// The root entry's name: empty for a whole drive (a letter and ':' followed by nothing or only '\' and '/'),
// otherwise the root without its trailing '\' and '/'.
std::string_view walk_root_name(std::string_view root);

}  // namespace norvex
