// Every name in a generation store directory, final and temporary, in one place:
//
//   <store>/manifest.json                 {"active_generation_id": ...}
//   <store>/manifest.<pid>.tmp            a manifest being replaced
//   <store>/generations/<id>/             a complete generation: index.nvxs and metadata.json
//   <store>/generations/<id>.tmp/         a commit of <id> in progress (or interrupted)
//   <store>/generations/<id>.aside-<pid>-<n>.tmp/
//                                         an interrupted commit's directory that could not be removed
//                                         yet (set_aside_temp_name)
//   <dir>/index.mmap.<pid>.tmp            an index data file being written (see mmap_index::temp_path)
//   <store>/overlay.wal                   the write-ahead log of the active generation's overlay
//   <store>/overlay-wal-state.json        what of the log is acknowledged (live/wal.hpp)
//   <store>/overlay-wal-state.<pid>.tmp   a log state being replaced
//
// Anything whose name ends in ".tmp" is unfinished work that a cleanup may remove.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvex {

inline constexpr std::string_view kIndexFileName = "index.nvxs";
inline constexpr std::string_view kMetadataFileName = "metadata.json";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kGenerationsDirName = "generations";
inline constexpr std::string_view kTmpSuffix = ".tmp";

inline constexpr std::string_view kWalFileName = "overlay.wal";
inline constexpr std::string_view kWalStateFileName = "overlay-wal-state.json";

inline constexpr std::string_view kManifestTempPrefix = "manifest.";

// The temporary name under which process pid replaces the manifest.
inline std::string manifest_temp_name(uint32_t pid) {
    return std::string(kManifestTempPrefix) + std::to_string(pid) + std::string(kTmpSuffix);
}

// Whether name is the manifest_temp_name of some process.
inline bool is_manifest_temp_name(std::string_view name) {
    if (name.size() <= kManifestTempPrefix.size() + kTmpSuffix.size()) return false;
    if (!name.starts_with(kManifestTempPrefix) || !name.ends_with(kTmpSuffix)) return false;
    const std::string_view pid =
        name.substr(kManifestTempPrefix.size(), name.size() - kManifestTempPrefix.size() - kTmpSuffix.size());
    return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The temporary name under which process pid replaces the log state.
inline std::string wal_state_temp_name(uint32_t pid) {
    return "overlay-wal-state." + std::to_string(pid) + std::string(kTmpSuffix);
}

// The name under which process pid moves its n-th temporary directory of generation id out of the way
// when that directory cannot be removed yet. Like every ".tmp" name it is never loaded nor adopted.
inline std::string set_aside_temp_name(std::string_view id, uint32_t pid, uint64_t n) {
    return std::string(id) + ".aside-" + std::to_string(pid) + "-" + std::to_string(n) + std::string(kTmpSuffix);
}

}  // namespace norvex
