// The Windows add-on backend: "/" stands for every drive, whole volumes are scanned through their Master
// File Table (else walked, in Windows path style), versioned builds carry journal checkpoints that syncs
// continue from the journal, and the daemon is started plainly with leave to serve unelevated, or through
// the elevation prompt.
#include "napi/backend.hpp"

#include "client/daemon_client.hpp"
#include "client/daemon_launch.hpp"
#include "platform/windows/index_sync.hpp"
#include "platform/windows/root_database.hpp"
#include "platform/windows/roots.hpp"
#include "platform/windows/versioned_build.hpp"
#include "sys/drive_path.hpp"

namespace norvex::backend {

const PathStyle kVolumePathStyle = PathStyle::windows;
const std::string_view kPlatformName = windows_addon::kWindowsPlatform;

Result<std::vector<std::string>> resolve_index_roots(std::string_view root) {
    return windows_addon::resolve_index_roots(root, sys::logical_drive_mask());
}

std::vector<std::string> default_exclude_dirs() { return {}; }

Result<MftDatabase> build_root_database(const std::string& root, const std::vector<std::string>& exclude_dirs) {
    return windows_addon::build_root_database(root, exclude_dirs);
}

Result<IndexOperationBatch> build_roots(const std::vector<RootStore>& roots,
                                        const std::vector<std::string>& exclude_dirs, bool force) {
    return windows_addon::build_roots(roots, exclude_dirs, force);
}

Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs) {
    return windows_addon::sync_root(root, cache_dir, checkpoint, exclude_dirs);
}

Result<void> start_daemon(const std::string& root) {
    return daemon_client::start_daemon(root, daemon_client::launch_daemon);
}

Result<void> start_daemon_elevated(const std::string& root) {
    return daemon_client::start_daemon(root, daemon_client::launch_daemon_elevated);
}

}  // namespace norvex::backend
