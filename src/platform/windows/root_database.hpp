// One root of the Windows add-on indexed into a database: a whole volume through its Master File Table,
// with the directory walk as the fallback when the scan fails (it needs administrator rights); any other
// root through the walk, which skips the contents of excluded directories. Blocks its thread; builds of
// several roots may run at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex::windows_addon {

// The database of the root with its progress lines on standard output; a scan's outcome or its fallback
// is told on standard error. Fails only as the walk fails.
Result<MftDatabase> build_root_database(const std::string& root, std::vector<std::string> exclude_dirs);

}  // namespace norvex::windows_addon
