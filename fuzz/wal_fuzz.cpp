// Feeds arbitrary bytes to the write-ahead log's readers, whose files a crash may tear anywhere: the
// record payload reader, the state reader, and the replay that frames the log and checks each record
// against the state. The first byte picks the reader. Beyond "no crash", it checks that a record or a
// state the readers accept survives a write and a second read unchanged.
//
// The replay takes files: the input after the first byte is split into the state file (its length in the
// next two bytes, little-endian) and the log, written into a directory of this process's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "live/wal.hpp"
#include "store/store_files.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace {

using norvex::VolumeIndexCheckpoint;

// What the seed logs were written for: generation g-1 over usn 1000 of journal j-1 on vol-1.
const VolumeIndexCheckpoint& generation_checkpoint() {
    static const VolumeIndexCheckpoint checkpoint{"vol-1", "j-1", "1000", "g-1", norvex::kIndexFormatVersion};
    return checkpoint;
}

// The replay's store directory, removed when the process exits.
struct ScratchStore {
    std::string path = "/tmp/norvex-wal-fuzz-" + std::to_string(norvex::sys::current_process_id());
    ScratchStore() { std::filesystem::create_directories(path); }
    ~ScratchStore() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::string& store_dir() {
    static const ScratchStore store;
    return store.path;
}

void write_file(std::string_view name, std::string_view bytes) {
    std::ofstream(norvex::sys::join_path(store_dir(), name), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check_record(std::string_view text) {
    auto value = norvex::json::parse(text);
    if (!value) return;
    auto first = norvex::read_wal_record(*value);
    if (!first) return;
    // Only texts that are not UTF-8 are refused, and the JSON reader passes none.
    auto payload = norvex::serialize_wal_record(first->changes, first->checkpoint);
    if (!payload) __builtin_trap();
    auto again = norvex::json::parse(*payload);
    if (!again) __builtin_trap();
    auto second = norvex::read_wal_record(*again);
    if (!second || second->changes != first->changes || second->checkpoint != first->checkpoint) __builtin_trap();
}

void check_state(std::string_view text) {
    auto value = norvex::json::parse(text);
    if (!value) return;
    auto first = norvex::read_wal_state(*value);
    if (!first) return;
    auto written = norvex::json::to_compact(norvex::to_json(*first));
    if (!written) __builtin_trap();
    auto again = norvex::json::parse(*written);
    if (!again) __builtin_trap();
    auto second = norvex::read_wal_state(*again);
    if (!second || !(*second == *first)) __builtin_trap();
}

void check_replay(std::string_view bytes) {
    if (bytes.size() < 2) return;
    const size_t state_size = std::min<size_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8,
                                               bytes.size() - 2);
    write_file(norvex::kWalStateFileName, bytes.substr(2, state_size));
    write_file(norvex::kWalFileName, bytes.substr(2 + state_size));
    auto replayed = norvex::replay_wal(store_dir(), "g-1", generation_checkpoint());
    // What a replay gives back continues the generation it was asked for.
    if (replayed && !norvex::check_wal_continuity("g-1", generation_checkpoint(), replayed->checkpoint)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: check_record(bytes); break;
        case 1: check_state(bytes); break;
        default: check_replay(bytes); break;
    }
    return 0;
}
