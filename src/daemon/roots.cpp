/*
 * Chooses the daemon's roots from sources tried in turn, where a test list that yields nothing
 * falls through to the command line's argument.
 */
#include "daemon/roots.hpp"

#include "base/unicode.hpp"
#include "daemon/state.hpp"

namespace norvex {
namespace {

std::vector<std::string> split_test_roots(std::string_view list) {
    std::vector<std::string> roots;
    while (!list.empty()) {
        const size_t end = list.find(';');
        const std::string_view piece = unicode::trim_white_space(list.substr(0, end));
        if (!piece.empty()) roots.push_back(normalize_daemon_root(piece));
        // Without a further ';' the piece was the whole rest, so everything is removed and the
        // loop ends. "C:;;D:" gives two roots, its empty middle piece being dropped.
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return roots;
}

}  // namespace

std::vector<std::string> select_daemon_roots(const std::optional<std::string>& test_roots, std::string_view root,
                                             const std::function<std::vector<std::string>()>& every_drive) {
    if (test_roots && unicode::is_valid_utf8(*test_roots)) {
        std::vector<std::string> roots = split_test_roots(*test_roots);
        // A list such as " ; " holds no root and counts as not given.
        if (!roots.empty()) return roots;
    }
    const std::string_view trimmed = unicode::trim_white_space(root);
    if (trimmed.empty() || root == "/") return every_drive();
    return {normalize_daemon_root(root)};
}

}  // namespace norvex
