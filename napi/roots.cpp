#include "roots.hpp"

namespace norvex::addon {

std::vector<std::string> resolve_index_roots(std::string_view root) { return {std::string(root)}; }

std::vector<std::string> default_exclude_dirs() {
    return {"node_modules", ".git", ".svn", ".hg", "__pycache__", ".cache", ".Trash", "Library", "Caches"};
}

char drive_of_root(std::string_view root) {
    if (root.size() < 2 || root[1] != ':') return '/';
    char first = root[0];
    if (first >= 'a' && first <= 'z') return static_cast<char>(first - 'a' + 'A');
    if (first >= 'A' && first <= 'Z') return first;
    return '/';
}

std::string volume_cache_path(std::string_view base, std::string_view root, bool several_roots) {
    std::string path(base);
    if (!several_roots) return path;
    path += ".volumes/";
    path += drive_of_root(root);
    path += ".cache";
    return path;
}

}  // namespace norvex::addon
