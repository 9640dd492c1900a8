#include "roots.hpp"

#include <algorithm>

#include "base/fnv.hpp"
#include "base/unicode.hpp"
#include "store/index.hpp"
#include "sys/files.hpp"

namespace norvex::addon {

char drive_of_root(std::string_view root) {
    if (root.size() < 2 || root[1] != ':') return '/';
    return unicode::is_ascii_letter(root[0]) ? unicode::ascii_upper(root[0]) : '/';
}

namespace {

// Directories below one drive share its letter and, as a stored identity keeps only the drive, its identity
// too: each needs a name of its own, or one would be served the other's index.
std::string drive_root_file_name(std::string_view root, char drive) {
    std::string text(unicode::trim_white_space(root));
    std::replace(text.begin(), text.end(), '/', '\\');
    while (!text.empty() && text.back() == '\\') text.pop_back();
    if (text.size() == 2) return std::string(1, drive);
    return "root-" + fnv1a64_text(text);
}

}  // namespace

std::string volume_cache_path(std::string_view base, std::string_view root, bool several_roots) {
    if (!several_roots) return std::string(base);
    const char drive = drive_of_root(root);
    // Every root without a drive letter would otherwise be named "/" + ".cache": one file shared by all of
    // them, and a path that leaves the volumes directory.
    std::string name = drive != '/' ? drive_root_file_name(root, drive) : "root-" + fnv1a64_text(normalize_root(root));
    return sys::join_path(std::string(base) + ".volumes", name + ".cache");
}

}  // namespace norvex::addon
