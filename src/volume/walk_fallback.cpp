/*
 * Supplies the Windows rules to the shared tree walk and starts it. The root is turned into a host
 * path and an entry name, and the policy then answers the engine's questions from several threads
 * at once. It can do so without locking because it only reads the exclusion list.
 */
#include "volume/walk_fallback.hpp"

#include "base/unicode.hpp"
#include "db/db_builder.hpp"
#include "sys/drive_path.hpp"
#include "volume/tree_walk.hpp"

namespace norvex {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

class WindowsWalkPolicy final : public WalkPolicy {
public:
    explicit WindowsWalkPolicy(const std::vector<std::string>& excludes) : excludes_(excludes) {}

    void keep_indexable(sys::DirListing& listing, std::string_view) const override {
        // Nothing is dropped by name here: an excluded directory stays as an entry, and reads()
        // then keeps the walk out of it.
        keep_items(listing, [](std::string_view) { return false; });
    }

    bool reads(std::string_view name) const override {
        for (const std::string& excluded : excludes_)
            if (unicode::ascii_equal_ignoring_case(name, excluded)) return false;
        return true;
    }

private:
    // Borrowed, so the list must outlive the policy; walk_volume_and_build_db holds it in its own
    // parameter until the walk returns.
    const std::vector<std::string>& excludes_;
};

Result<void> fill_windows_lower_names(NumberedTree& numbered) { return fill_lower_names(numbered.db); }

}  // namespace

std::string_view walk_root_name(std::string_view root) {
    size_t end = root.size();
    while (end > 0 && is_separator(root[end - 1])) --end;
    // "C:\" is trimmed to "C:", two characters, and gets the empty name; "C:\data\" becomes
    // "C:\data".
    if (sys::drive_letter_of(root) && end == 2) return {};
    return root.substr(0, end);
}

Result<MftDatabase> walk_volume_and_build_db(const std::string& root, std::vector<std::string> excludes) {
    const WindowsWalkPolicy policy(excludes);
    return walk_and_build(root, sys::host_path(root),
                          {policy, walk_root_name(root), fill_windows_lower_names, '\\', "Windows"});
}

}  // namespace norvex
