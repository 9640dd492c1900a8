// The Windows add-on's sync of one whole-volume store from the checkpoint its caller holds: the journal
// sync of the live layer, told as the add-on tells a root's outcome. A checkpoint that cannot be continued
// serves the stored generation with the reason to rebuild; a batch the in-memory apply cannot place is
// told on standard error. Runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "napi/backend.hpp"

namespace norvex::windows_addon {

// Fails with the text of a failed load, commit or reload; the store then keeps its active generation.
Result<backend::IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                               const VolumeIndexCheckpoint& checkpoint,
                                               const std::vector<std::string>& exclude_dirs);

}  // namespace norvex::windows_addon
