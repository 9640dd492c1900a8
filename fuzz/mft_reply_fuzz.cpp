// Feeds arbitrary bytes to the Master File Table reply walk as one FSCTL_ENUM_USN_DATA reply, the parser of
// what a volume driver hands back. Beyond "no crash" and no read outside the reply (the sanitizers), every
// entry it adds must address a valid UTF-8 name inside the name arena, no longer than 255 UTF-16 units can
// make, with a reference number stripped of its sequence bits.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "volume/mft.hpp"

namespace {

constexpr size_t kMaxNameBytes = 255 * 3;

void check_entries(const norvex::MftDatabase& db, const std::vector<norvex::CompactEntry>& entries) {
    const std::string_view names(db.names.data(), db.names.size());
    for (const norvex::CompactEntry& e : entries) {
        if (e.name_offset > names.size() || e.name_len > names.size() - e.name_offset) __builtin_trap();
        const std::string_view name = names.substr(e.name_offset, e.name_len);
        if (name.empty() || name.size() > kMaxNameBytes || !norvex::unicode::is_valid_utf8(name)) __builtin_trap();
        if ((e.frn >> 48) != 0 || (e.parent_frn >> 48) != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    norvex::MftDatabase db;
    if (!norvex::add_enum_reply(reply, db).ok()) return 0;
    check_entries(db, db.files);
    check_entries(db, db.dirs);
    if (db.dir_by_frn.size() > db.dirs.size()) __builtin_trap();
    return 0;
}
