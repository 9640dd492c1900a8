/*
 * Turns Windows-style drive paths into host paths by looking up the drive's root, first in a
 * process-wide table of scoped mappings, then in the platform's own answer. host_path splits off
 * the letter and asks drive_root; logical_drive_roots goes back through host_path to test that
 * each root is a directory. One mutex guards the table, and the platform is asked only while it is
 * not held.
 */
#include "sys/drive_path.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/unicode.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"

namespace norvex::sys {

namespace {

constexpr int kDriveLetters = 26;

std::mutex g_mapping_mutex;
std::array<std::optional<std::string>, kDriveLetters> g_mapped_roots;

bool is_separator(char c) { return c == '\\' || c == '/'; }

int drive_index(char upper_letter) { return upper_letter - 'A'; }

bool is_directory(const std::string& windows_path) {
    const auto path = host_path(windows_path);
    if (!path) return false;
    auto status = query_status(*path);
    return status.ok() && status->has_value() && (*status)->kind == FileKind::directory;
}

}  // namespace

std::optional<char> drive_letter_of(std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return std::nullopt;
    const char letter = unicode::ascii_upper(path[0]);
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    return letter;
}

std::optional<std::string> drive_root(char letter) {
    letter = unicode::ascii_upper(letter);
    if (letter >= 'A' && letter <= 'Z') {
        std::lock_guard lock(g_mapping_mutex);
        // The returned copy is made before the guard unlocks, so a mapping that ends meanwhile
        // cannot invalidate it.
        if (const auto& mapped = g_mapped_roots[drive_index(letter)]) return mapped;
    }
    return platform_drive_root(letter);
}

uint32_t logical_drive_mask() {
    uint32_t mask = platform_drive_mask();
    std::lock_guard lock(g_mapping_mutex);
    for (int n = 0; n < kDriveLetters; ++n)
        if (g_mapped_roots[n]) mask |= uint32_t{1} << n;
    return mask;
}

std::vector<std::string> logical_drive_roots(uint32_t mask) {
    std::vector<std::string> roots;
    for (int n = 0; n < kDriveLetters; ++n) {
        if ((mask & (uint32_t{1} << n)) == 0) continue;
        std::string root{static_cast<char>('A' + n), ':', '\\'};
        if (is_directory(root)) roots.push_back(std::move(root));
    }
    return roots;
}

std::optional<std::string> host_path(std::string_view windows_path) {
    std::string path;
    if (const auto letter = drive_letter_of(windows_path)) {
        auto root = drive_root(*letter);
        if (!root) return std::nullopt;
        // Dropping the leading separators makes "C:a" and "C:\a" the same path: both start at the
        // drive's root.
        std::string_view rest = windows_path.substr(2);
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
        path = std::move(*root);
        // With D mapped to "/tmp/d", "D:\a" needs a separator to become "/tmp/d/a"; the root "/"
        // already ends in one.
        if (!rest.empty() && !path.empty() && !is_separator(path.back())) path += kHostSeparator;
        path += rest;
    } else {
        path = windows_path;
    }
    std::replace_if(path.begin(), path.end(), is_separator, kHostSeparator);
    return path;
}

ScopedDriveMapping::ScopedDriveMapping(char letter, std::string host_directory)
    : letter_(unicode::ascii_upper(letter)) {
    std::lock_guard lock(g_mapping_mutex);
    // The letter must be A to Z, because it indexes the table unchecked.
    g_mapped_roots[drive_index(letter_)] = std::move(host_directory);
}

ScopedDriveMapping::~ScopedDriveMapping() {
    std::lock_guard lock(g_mapping_mutex);
    // Leaves the letter unmapped, even if this object had replaced an earlier mapping.
    g_mapped_roots[drive_index(letter_)].reset();
}

}  // namespace norvex::sys
