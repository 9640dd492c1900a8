#include "daemon/roots.hpp"

#include "base/unicode.hpp"
#include "daemon/state.hpp"
#include "sys/drive_path.hpp"
#include "sys/files.hpp"

namespace norvex {
namespace {

constexpr int kDriveLetters = 26;

bool is_directory(const std::string& windows_path) {
    const auto path = sys::host_path(windows_path);
    if (!path) return false;
    auto status = sys::query_status(*path);
    return status.ok() && status->has_value() && (*status)->kind == sys::FileKind::directory;
}

std::vector<std::string> split_test_roots(std::string_view list) {
    std::vector<std::string> roots;
    while (!list.empty()) {
        const size_t end = list.find(';');
        const std::string_view piece = unicode::trim_white_space(list.substr(0, end));
        if (!piece.empty()) roots.push_back(normalize_daemon_root(piece));
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return roots;
}

}  // namespace

uint32_t logical_drive_mask() {
    uint32_t mask = 0;
    for (int n = 0; n < kDriveLetters; ++n)
        if (sys::drive_root(static_cast<char>('A' + n))) mask |= uint32_t{1} << n;
    return mask;
}

std::vector<std::string> logical_drive_roots(uint32_t mask) {
    std::vector<std::string> roots;
    for (int n = 0; n < kDriveLetters; ++n) {
        if ((mask & (uint32_t{1} << n)) == 0) continue;
        std::string root = std::string(1, static_cast<char>('A' + n)) + ":\\";
        if (is_directory(root)) roots.push_back(std::move(root));
    }
    return roots;
}

std::vector<std::string> select_daemon_roots(const std::optional<std::string>& test_roots, std::string_view root,
                                             const std::function<std::vector<std::string>()>& every_drive) {
    if (test_roots && unicode::is_valid_utf8(*test_roots)) {
        std::vector<std::string> roots = split_test_roots(*test_roots);
        if (!roots.empty()) return roots;
    }
    const std::string_view trimmed = unicode::trim_white_space(root);
    if (trimmed.empty() || root == "/") return every_drive();
    return {normalize_daemon_root(root)};
}

}  // namespace norvex
