#include "roots.hpp"

#include "base/fnv.hpp"
#include "base/unicode.hpp"
#include "store/index.hpp"
#include "sys/files.hpp"

namespace norvex::addon {

char drive_of_root(std::string_view root) {
    if (root.size() < 2 || root[1] != ':') return '/';
    return unicode::is_ascii_letter(root[0]) ? unicode::ascii_upper(root[0]) : '/';
}

std::string volume_cache_path(std::string_view base, std::string_view root, bool several_roots) {
    if (!several_roots) return std::string(base);
    const char drive = drive_of_root(root);
    // Every root without a drive letter would otherwise be named "/" + ".cache": one file shared by all of
    // them, and a path that leaves the volumes directory.
    std::string name = drive != '/' ? std::string(1, drive) : "root-" + fnv1a64_text(normalize_root(root));
    return sys::join_path(std::string(base) + ".volumes", name + ".cache");
}

}  // namespace norvex::addon
