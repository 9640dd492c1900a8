#include "sys/drive_path.hpp"

#include <algorithm>
#include <mutex>

#include "base/unicode.hpp"
#include "sys/platform.hpp"

namespace norvex::sys {

namespace {

std::mutex g_mapping_mutex;
char g_mapped_letter = 0;
std::string g_mapped_root;

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::optional<char> drive_letter_of(std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return std::nullopt;
    const char letter = unicode::ascii_upper(path[0]);
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    return letter;
}

std::optional<std::string> drive_root(char letter) {
    letter = unicode::ascii_upper(letter);
    {
        std::lock_guard lock(g_mapping_mutex);
        if (g_mapped_letter != 0 && letter == g_mapped_letter) return g_mapped_root;
    }
    return platform_drive_root(letter);
}

std::optional<std::string> host_path(std::string_view windows_path) {
    std::string path;
    if (const auto letter = drive_letter_of(windows_path)) {
        auto root = drive_root(*letter);
        if (!root) return std::nullopt;
        std::string_view rest = windows_path.substr(2);
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
        path = std::move(*root);
        if (!rest.empty() && !path.empty() && !is_separator(path.back())) path += kHostSeparator;
        path += rest;
    } else {
        path = windows_path;
    }
    std::replace_if(path.begin(), path.end(), is_separator, kHostSeparator);
    return path;
}

ScopedDriveMapping::ScopedDriveMapping(char letter, std::string host_directory) {
    std::lock_guard lock(g_mapping_mutex);
    g_mapped_letter = unicode::ascii_upper(letter);
    g_mapped_root = std::move(host_directory);
}

ScopedDriveMapping::~ScopedDriveMapping() {
    std::lock_guard lock(g_mapping_mutex);
    g_mapped_letter = 0;
    g_mapped_root.clear();
}

}  // namespace norvex::sys
