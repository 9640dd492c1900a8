// The version-1 per-root cache file: one whole MftDatabase of one root, so that an index can be restored
// without walking the tree again.
//
//   offset  size  field
//   0       4     magic "NVXS"
//   4       1     format version 3
//   5       rest  one zstd frame (level 3, no dictionary, no checksum, no content size) holding the
//                 compact encoding of cache_encoding.hpp; the reader also accepts several frames
//
// Saves go through a temporary file in the same directory that is synced and renamed over the target,
// so a crash or a concurrent reader never meets half a file; concurrent saves to one path leave one of
// them whole. Both functions print their one result line to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex::cache {

inline constexpr std::string_view kMagic = "NVXS";
inline constexpr uint8_t kVersion = 3;

// Largest decompressed body a reader accepts.
inline constexpr uint64_t kMaxDecodedSize = uint64_t{16} << 30;

// Real bodies decompress about 2.7 times; a body of `compressed` bytes may decompress to at most this
// many bytes (never more than kMaxDecodedSize), so that a small crafted file cannot take memory out of
// all proportion to its size.
uint64_t decoded_size_limit(uint64_t compressed);

// The frames of a cache body decompressed one after another, refusing input that ends inside a frame and
// output of more than max_size bytes (load passes decoded_size_limit of the body's size). Memory grows
// with what is decoded, not with what the frames claim.
Result<std::string> decompress_body(std::string_view body, uint64_t max_size);

Result<void> save(const MftDatabase& db, const std::string& path);

// The database stored at path, with elapsed_secs set to the time this load took.
Result<MftDatabase> load(const std::string& path);

}  // namespace norvex::cache
