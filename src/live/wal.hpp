// The write-ahead log of a volume's overlay: every batch of journal changes is made durable here before
// the overlay holding it is published, and replayed over the active generation after a restart. Two
// files in the generation store directory (names in store/store_files.hpp):
//
//   overlay.wal              framed records back to back from offset 0, no file header:
//                              offset 0   u32 LE   payload length L
//                              offset 4   u64 LE   FNV-1a 64 of the payload
//                              offset 12  L bytes  {"changes":[...],"checkpoint":{...}} as compact JSON
//   overlay-wal-state.json   {"generation_id":...,"durable_len":...,"checkpoint":{...},
//                             "created_at_unix_secs":...} and one line feed
//
// The state file is the commit point: only its first durable_len bytes of the log count, and it is
// switched (temporary file, sync, rename, directory sync) only after the records it covers are synced.
// Bytes past durable_len are an unacknowledged tail, cut off by the next append and never replayed.
//
// Thread safety: no file lock is taken. A log has one writer at a time (callers hold the volume's store
// mutex around persist_change_batch and reset_wal); the state check still refuses a writer whose durable
// checkpoint or generation the log has moved past. The payload buffer is per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/index.hpp"
#include "volume/journal_changes.hpp"

namespace norvex {

struct WalRecord {
    std::vector<UsnChange> changes;
    VolumeIndexCheckpoint checkpoint;
};

struct WalState {
    std::string generation_id;
    uint64_t durable_len = 0;
    VolumeIndexCheckpoint checkpoint;
    uint64_t created_at_unix_secs = 0;

    bool operator==(const WalState&) const = default;
};

// A write failure injected by tests; the system's callers never pass one.
enum class WalWriteFault : uint8_t { BeforeDataSync, BeforeStateSwitch, AfterStateSwitch };

std::string_view to_text(WalWriteFault fault);

// Whole seconds of the wall clock since 1970; 0 for a clock set earlier.
uint64_t unix_now_secs();

// Gives the calling thread's payload buffer room for at least bytes, so that a thread appending many
// records does not grow it piece by piece.
void reserve_wal_buffer(size_t bytes);

// The record's payload as compact JSON, the bytes the log stores. Valid for the calling thread until its
// next call (the buffer keeps its capacity between appends). Fails only on a text that is not UTF-8.
Result<std::string_view> serialize_wal_record(std::span<const UsnChange> changes, const VolumeIndexCheckpoint& checkpoint);

Result<WalRecord> read_wal_record(const json::Value& value);
json::Document to_json(const WalState& state);
Result<WalState> read_wal_state(const json::Value& value);

// Both checkpoints name generation G and the same volume, journal and format, and next's USN does not
// fall behind previous's.
Result<void> check_wal_continuity(std::string_view generation_id, const VolumeIndexCheckpoint& previous,
                                  const VolumeIndexCheckpoint& next);

// Starts an empty log for generation G, whose content is complete up to checkpoint. The state switches
// to {G, 0, checkpoint} before the log is emptied, so that no state ever counts bytes that are gone.
Result<void> reset_wal(const std::string& store_dir, std::string_view generation_id,
                       const VolumeIndexCheckpoint& checkpoint);

// Writes and syncs one record at acknowledged length D (cutting an unacknowledged tail first) and
// returns D + 12 + L. Leaves the state file alone.
Result<uint64_t> append_wal_record(const std::string& store_dir, std::span<const UsnChange> changes,
                                   const VolumeIndexCheckpoint& checkpoint, uint64_t durable_len,
                                   std::optional<WalWriteFault> fault = std::nullopt);

// Replaces the state file through a temporary one.
Result<void> write_wal_state(const std::string& store_dir, const WalState& state);

// Makes one batch durable: the log must stand at durable (the caller's last acknowledged checkpoint) for
// generation G; appends the batch with next_checkpoint and switches the state. Returns the new
// acknowledged length. Without a state file the log is first reset to durable.
Result<uint64_t> persist_change_batch(const std::string& store_dir, std::string_view generation_id,
                                      const VolumeIndexCheckpoint& durable, std::span<const UsnChange> changes,
                                      VolumeIndexCheckpoint next_checkpoint,
                                      std::optional<WalWriteFault> fault = std::nullopt);

struct WalReplay {
    // The changes of every acknowledged record, in log order.
    std::vector<UsnChange> changes;
    // Where the log stands: the last record's checkpoint, or the generation's when there is no log.
    VolumeIndexCheckpoint checkpoint;
    // The state's acknowledged length and reset time, when a state of this generation was read.
    struct StateSeen {
        uint64_t durable_len = 0;
        uint64_t created_at_unix_secs = 0;
    };
    std::optional<StateSeen> state;
    // The generation a state of another generation names: that log holds nothing for this one.
    std::optional<std::string> other_generation_id = std::nullopt;
};

// Reads back what the log acknowledges for generation G over its checkpoint. A state of another
// generation, or none, means nothing to replay. Changes no file, whatever the outcome.
Result<WalReplay> replay_wal(const std::string& store_dir, std::string_view generation_id,
                             const VolumeIndexCheckpoint& generation_checkpoint);

}  // namespace norvex
