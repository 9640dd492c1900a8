// The compact encoding of an MftDatabase inside the version-1 cache file: values back to back with no
// tags or padding, in this order (fields of CompactEntry in their logical order):
//
//   # field            encoding
//   1 names            byte vector
//   2 names_lower      byte vector
//   3 files            sequence of CompactEntry (frn u64, name_offset u32, name_len u16,
//                      lower_offset u32, lower_len u16, parent_frn u64, flags raw byte)
//   4 dirs             sequence of CompactEntry
//   5 dir_by_frn       sequence of (frn u64, dir index u32), in no particular order
//   6 dir_path_arena   byte vector
//   7 dir_path_index   sequence of (offset u32, length u16)
//   8 total_count u64, 9 file_count u64, 10 dir_count u64
//  11 elapsed_secs     8 bytes, IEEE 754 binary64, little-endian
//
// Unsigned integers, lengths and counts are variable-length: 7 bits per byte, lowest group first, high
// bit set while more bytes follow; written in the shortest form. A byte vector or sequence is its length
// or count followed by its contents. The reader accepts longer forms up to the type's width, refuses
// groups that overflow the type, and ignores bytes after the last field.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex::cache {

std::string encode_database(const MftDatabase& db);

// Decodes and then validates: every entry's name ranges, every directory path range and every directory
// index must lie inside the decoded arrays, so the result can be searched without further checks.
Result<MftDatabase> decode_database(std::string_view bytes);

void encode_compact_entries(std::span<const CompactEntry> entries, std::string& out);

// Decodes one sequence of entries starting at pos and moves pos past it.
Result<std::vector<CompactEntry>> decode_compact_entries(std::string_view bytes, size_t& pos);

}  // namespace norvex::cache
