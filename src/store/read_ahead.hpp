// Sequential reading of a whole file with the reads done ahead on a helper thread, so that a caller whose
// work per byte is serial (a running hash) never waits for the copy out of the file system. The file is
// read in the caller's block size; the caller receives the bytes in order, in larger runs.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "sys/files.hpp"

namespace norvex {

// Reads file from its current position to its end in reads of block_size bytes and hands every byte to
// consume, in order, on the calling thread; consume must not throw. A failed read is returned as its system error text once the
// bytes read before it have been consumed.
Result<void> read_ahead(sys::File& file, size_t block_size, const std::function<void(std::string_view)>& consume);

}  // namespace norvex
