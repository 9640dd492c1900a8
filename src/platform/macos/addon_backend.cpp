// The macOS add-on backend: roots are indexed as given by the directory walker, in macOS path style;
// version-2 stores are served by index_v2.
#include "napi/backend.hpp"

#include "client/daemon_client.hpp"
#include "platform/macos/index_v2.hpp"
#include "platform/macos/walker.hpp"

namespace norvex::backend {

const PathStyle kVolumePathStyle = PathStyle::macos;
const std::string_view kPlatformName = "macos";

// The root comes back as given, in a list of one, with no normalising or existence check, so this
// step yields no error of its own.
Result<std::vector<std::string>> resolve_index_roots(std::string_view root) {
    return std::vector<std::string>{std::string(root)};
}

std::vector<std::string> default_exclude_dirs() {
    // These are bare directory names, not paths.
    return {"node_modules", ".git", ".svn", ".hg", "__pycache__", ".cache", ".Trash", "Library", "Caches"};
}

Result<MftDatabase> build_root_database(const std::string& root, const std::vector<std::string>& exclude_dirs) {
    // The database is built straight from the walk, without consulting or writing a generation
    // store; build_roots is the entry point that does both.
    return walk_and_build_db(root, exclude_dirs);
}

Result<IndexOperationBatch> build_roots(const std::vector<RootStore>& roots,
                                        const std::vector<std::string>& exclude_dirs, bool force) {
    return index_v2::build_roots(roots, exclude_dirs, force);
}

Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs) {
    return index_v2::sync_root(root, cache_dir, checkpoint, exclude_dirs);
}

// The launcher is passed in as a function, so the shared client code decides when to call it.
Result<void> start_daemon(const std::string& root) {
    return daemon_client::start_daemon(root, daemon_client::launch_beside_executable);
}

// The root is ignored because the elevated start takes no argument, so calls with different roots
// all make the same request.
Result<void> start_daemon_elevated(const std::string& /*root*/) { return daemon_client::start_daemon_elevated(); }

}  // namespace norvex::backend
