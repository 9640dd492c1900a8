/*
 * Expands a root argument into the roots to index and picks out those that name a whole volume.
 */
#include "platform/windows/roots.hpp"

#include "sys/drive_path.hpp"
#include "volume/journal.hpp"

namespace norvex::windows_addon {

Result<std::vector<std::string>> resolve_index_roots(std::string_view root, uint32_t drive_mask) {
    if (root != "/") return std::vector<std::string>{std::string(root)};
    std::vector<std::string> roots = sys::logical_drive_roots(drive_mask);
    if (roots.empty()) return make_error(kNoAccessibleVolume);
    return roots;
}

std::optional<char> mft_volume_letter(std::string_view root) {
    auto letter = whole_volume_drive_letter(root);
    // An empty result is no failure: build_root_database then goes straight to the walk.
    if (!letter) return std::nullopt;
    return *letter;
}

}  // namespace norvex::windows_addon
