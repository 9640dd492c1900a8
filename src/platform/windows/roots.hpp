// The Windows add-on's roots: what a root argument stands for (the one root "/" is every drive whose root
// is a directory) and which roots are whole volumes, scanned through their Master File Table. Pure apart
// from the drive queries; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvex::windows_addon {

inline constexpr const char* kNoAccessibleVolume = "没有可访问的 Windows 文件系统卷";

// For "/": the drive roots of the mask's letters that are directories, in letter order, or
// kNoAccessibleVolume when there is none. Any other root, unchanged, as the only one.
Result<std::vector<std::string>> resolve_index_roots(std::string_view root, uint32_t drive_mask);

// The upper-case drive letter of a root that names a whole volume: a letter, ':' and nothing but '\' and
// '/' after it (C:, c:\, D:/, E:\\); nothing for C:\Users, C, / or \\server\share.
std::optional<char> mft_volume_letter(std::string_view root);

}  // namespace norvex::windows_addon
