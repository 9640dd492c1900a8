// Feeds arbitrary bytes to the two readers of stored indexes, the files another process (or a forger)
// may have written: the index data file and the version-1 cache body. The first byte picks the reader.
// Beyond "no crash", it checks that an index data file the validation accepts opens, and that every
// index either reader accepts can be searched without an error: the search relies on what they check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "db/search.hpp"
#include "store/cache.hpp"
#include "store/cache_encoding.hpp"
#include "store/mmap_index.hpp"
#include "sys/process.hpp"

namespace {

void search_or_trap(norvex::DatabaseHandle db) {
    const std::vector<norvex::SearchVolume> volumes = {{std::move(db), '/'}};
    for (const char* query : {"a", "a b", "/"}) {
        if (!norvex::search_files_multi(query, volumes, 5)) __builtin_trap();
    }
}

// The mapped reader takes a file: one per process, written for an input and removed once mapped.
const std::string& scratch_path() {
    static const std::string path = "/tmp/norvex-store-fuzz-" + std::to_string(norvex::sys::current_process_id()) + ".nvxs";
    return path;
}

void check_index_file(std::string_view input) {
    // On an 8-byte boundary, as a mapping is.
    std::vector<uint64_t> aligned((input.size() + 7) / 8);
    if (!input.empty()) std::memcpy(aligned.data(), input.data(), input.size());
    const std::string_view bytes(reinterpret_cast<const char*>(aligned.data()), input.size());
    if (!norvex::mmap_index::validate(bytes)) return;
    std::ofstream(scratch_path(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto opened = norvex::MappedDatabase::open(scratch_path());
    std::remove(scratch_path().c_str());
    if (!opened) __builtin_trap();
    search_or_trap(*opened);
}

void check_cache_body(std::string_view bytes, bool compressed) {
    std::string decompressed;
    if (compressed) {
        auto body = norvex::cache::decompress_body(bytes, norvex::cache::decoded_size_limit(bytes.size()));
        if (!body) return;
        decompressed = std::move(*body);
        bytes = decompressed;
    }
    auto db = norvex::cache::decode_database(bytes);
    if (db) search_or_trap(std::make_shared<const norvex::MftDatabase>(std::move(*db)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: check_index_file(bytes); break;
        case 1: check_cache_body(bytes, false); break;
        default: check_cache_body(bytes, true); break;
    }
    return 0;
}
