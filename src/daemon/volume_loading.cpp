/*
 * Loads the roots one by one and keeps those that succeed. load_daemon_volumes works out each
 * root's store and checks it against the roots already loaded before it calls the loader, so a
 * conflicting root never reaches a store in use.
 */
#include "daemon/volume_loading.hpp"

#include <filesystem>
#include <optional>

#include "base/unicode.hpp"
#include "daemon/daemon_log.hpp"
#include "live/continuous_build.hpp"
#include "protocol/daemon_paths.hpp"
#include "volume/scripted_journal.hpp"

namespace norvex {
namespace {

// The store directory the root's volume writes, when it has one.
std::optional<std::filesystem::path> store_of(std::string_view root) {
    // The empty test must come first, since front() needs a character.
    if (root.empty() || !unicode::is_ascii_letter(root.front()) || !has_journal_store(root)) return std::nullopt;
    // The path depends on the letter alone, so two different journal roots on one drive get the
    // same store.
    return daemon_volume_cache_path(unicode::ascii_upper(root.front()));
}

struct LoadedRoot {
    std::string root;
    std::optional<std::filesystem::path> store;
};

// Why the root must not be loaded beside those loaded before it; nothing when it may.
std::optional<std::string> conflict_with(const std::vector<LoadedRoot>& loaded, const std::string& root,
                                         const std::optional<std::filesystem::path>& store) {
    for (const LoadedRoot& earlier : loaded) {
        if (unicode::ascii_equal_ignoring_case(earlier.root, root)) return "same root as the earlier root " + earlier.root;
        // Two empty optionals compare equal; without the first test, any two roots lacking a store
        // would conflict.
        if (store && earlier.store == store)
            return "the earlier root " + earlier.root + " already uses its index store " + store->string();
    }
    return std::nullopt;
}

}  // namespace

Result<SnapshotVolume> load_volume_state(std::string_view root) {
    if (root.empty() || !unicode::is_ascii_letter(root.front())) return make_error("无效 Windows 卷根: " + std::string(root));
    const char drive = unicode::ascii_upper(root.front());
    // A root without a journal store skips the restore and is built directly.
    if (has_journal_store(root)) {
        auto restored = restore_continuous_index(root, drive);
        if (restored) return VolumeState::from_continuous_index(std::string(root), drive, std::move(*restored));
        // A failed restore is only logged; control falls through to the full build, whose result
        // decides the outcome.
        log_err(std::string(1, drive) + ": generation 恢复失败，执行完整重建: " + restored.error().message);
    }
    return build_continuous_generation(root, drive);
}

std::vector<SnapshotVolume> load_daemon_volumes(const std::vector<std::string>& roots, const VolumeLoader& load) {
    std::vector<SnapshotVolume> volumes;
    std::vector<LoadedRoot> loaded;
    for (const std::string& root : roots) {
        const std::optional<std::filesystem::path> store = store_of(root);
        if (auto conflict = conflict_with(loaded, root, store)) {
            log_err(root + " 索引失败: " + *conflict);
            continue;
        }
        auto volume = load(root);
        if (!volume) {
            log_err(root + " 索引失败: " + volume.error());
            continue;
        }
        volumes.push_back(std::move(*volume));
        // Recorded only after success: if "C:\" fails to load, a later "c:\" is still tried.
        loaded.push_back({root, store});
    }
    return volumes;
}

}  // namespace norvex
