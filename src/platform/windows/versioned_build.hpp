// The Windows add-on's versioned build: each root's generation store reused when its active generation
// still matches this build and the root's volume, else the root scanned and committed as a new generation,
// with the journal position taken before the scan as its checkpoint, so that a sync can continue from
// exactly there. What keeps the journal out (not a whole NTFS volume, a missing right) becomes the root's
// reason, not an error. Runs on the caller's thread; roots are handled one after another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "napi/backend.hpp"

namespace norvex::windows_addon {

inline constexpr std::string_view kWindowsPlatform = "win32";

// Fails with the first scan, reload or (non-permission) commit failure; generations committed before it
// stay on disk.
Result<backend::IndexOperationBatch> build_roots(const std::vector<backend::RootStore>& roots,
                                                 const std::vector<std::string>& exclude_dirs, bool force);

}  // namespace norvex::windows_addon
