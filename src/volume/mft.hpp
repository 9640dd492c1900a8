// Master File Table enumeration: the whole NTFS volume of a drive letter read into an MftDatabase through
// FSCTL_ENUM_USN_DATA, in large replies of USN_RECORD_V2 records, instead of walking its directories. Needs
// the raw volume (sys/volume.hpp), so administrator rights on Windows. Runs on its caller's thread alone and
// shares nothing: several volumes may be enumerated at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex {

// Size of the one reply buffer an enumeration allocates and reuses for every call.
inline constexpr size_t kMftReplyBufferSize = size_t{16} << 20;

// Adds the usable records of one FSCTL_ENUM_USN_DATA reply (its 8-byte start number included) to the entries,
// names and directory map of db, and returns the start number for the next call. A record too short, of length
// 0 or running past the reply ends the walk of this reply; a record whose name is empty, one byte, longer than
// 255 UTF-16 units or past the reply is skipped. Reference numbers lose their sequence bits. Fails only when
// the reply is shorter than its start number or the name arena could pass 4 GiB.
Result<uint64_t> add_enum_reply(std::string_view reply, MftDatabase& db);

// The database of the volume of drive letter, with its progress lines on standard output, or the error text.
// The volume handle and the reply buffer are released before it returns, on success and on failure.
Result<MftDatabase> enumerate_mft(char letter);

}  // namespace norvex
