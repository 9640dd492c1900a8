// The two steps every builder of an MftDatabase ends with: the lower-case name of each entry and the
// lower-case full path of each directory. The search matches queries against exactly these bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex {

// Where a lower-case name was appended. The length saturates at 65,535 while every byte is kept.
struct LowerSpan {
    uint32_t offset = 0;
    uint16_t length = 0;
};

// The Windows builders' lower-case form of one name at a time: ASCII letters lowered byte by byte, anything
// else lowered per code point with the full mapping and no context. Reuses its buffer from name to name; the
// prepared name must outlive the write.
class NameLowerer {
public:
    // Prepares name's lower-case form and returns its size in bytes.
    size_t prepare(std::string_view name);
    // Writes the prepared form, exactly its size, to out.
    void write(char* out) const;

private:
    std::string_view name_;
    bool ascii_ = true;
    std::string other_;
};

// Appends the Windows builders' lower-case form of name to names_lower: ASCII letters lowered byte by
// byte, anything else lowered per code point with the full mapping and no context. Fails only when the
// arena would grow past what a 32-bit offset addresses.
Result<LowerSpan> push_lower_name(std::string_view name, std::vector<char>& names_lower);

// Whether a directory of this lower-case name is a root: its path is empty and its chain of parents ends
// there.
inline bool is_root_dir_name(std::string_view lower) { return lower.empty() || lower == "."; }

struct DirPathIndex {
    std::vector<char> arena;
    std::vector<DirPathSpan> index;
};

// Computes the lower-case path of every directory from its root down, joined by separator. A directory
// named "" or "." is a root with an empty path; a directory whose parent is missing, is itself, or closes
// a cycle starts a path of its own.
Result<DirPathIndex> build_dir_path_index(std::span<const CompactEntry> dirs, const FrnMap& dir_by_frn,
                                          std::string_view names_lower, char separator);

// The error text of an arena that would pass 4 GiB.
inline constexpr std::string_view kArenaTooLarge = "name arena exceeds 4 GiB";

}  // namespace norvex
