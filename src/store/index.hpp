// What decides whether a stored index may be reused: the identity of what it indexes, the build that wrote
// it and the journal position its content reaches; the generation id; and the per-root outcome record of
// an index operation. All functions are pure and safe on any thread; the records are plain values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace norvex {

inline constexpr uint32_t kIndexFormatVersion = 4;
inline constexpr uint32_t kNormalizationRulesVersion = 1;
inline constexpr std::string_view kNativeAbi = "norvex-napi-v2";
// The exclude-rules hash of an empty rule list (FNV-1a 64 of no bytes).
inline constexpr std::string_view kNoExcludeRulesHash = "cbf29ce484222325";

// The canonical text of a root: trimmed; a drive root "X:\" when the second byte is ':'; otherwise with
// '/' for every backslash and no trailing '/', "/" for the empty root.
std::string normalize_root(std::string_view root);

// The text a generation records of the root it was built from, so that two spellings of one directory
// compare equal: trimmed, '/' for every backslash, no trailing separator, and a drive letter upper-cased
// and followed by one separator (c: and C:\ are both C:/); "/" for the empty root.
std::string recorded_root(std::string_view root);

struct VolumeCacheIdentity {
    std::string normalized_root;
    std::string volume_identity;
    std::string exclude_rules_hash;

    // The identity of root on the named volume, excluding the given directory-name rules. The order and
    // repetition of the rules, their case and surrounding white space do not matter.
    static VolumeCacheIdentity make(std::string_view root, std::string_view volume_identity,
                                    std::span<const std::string> exclude_rules);

    bool operator==(const VolumeCacheIdentity&) const = default;
};

struct IndexCompatibility {
    uint32_t index_format_version = 0;
    std::string native_abi;
    uint32_t normalization_rules_version = 0;
    std::string platform;
    std::string arch;

    bool operator==(const IndexCompatibility&) const = default;
};

// The records of the running build.
IndexCompatibility current_compatibility();

// The records of this build for a product variant other than the one it runs as: the add-on's variants
// name their own platform ("macos", "win32") whatever system they are built on.
IndexCompatibility compatibility_for(std::string_view platform);

class CacheCompatibility {
public:
    enum Kind : uint8_t { Compatible, Incompatible };

    constexpr CacheCompatibility(Kind kind) : kind_(kind) {}
    constexpr operator Kind() const { return kind_; }

    // Incompatible as soon as a version, the ABI, platform or architecture, the root, the volume or the
    // exclude rules differ. Checkpoints take no part.
    static CacheCompatibility evaluate(const IndexCompatibility& stored_compatibility,
                                       const VolumeCacheIdentity& stored_identity,
                                       const IndexCompatibility& current_compatibility,
                                       const VolumeCacheIdentity& current_identity);

private:
    Kind kind_;
};

// Where in a volume's change journal a generation's content is complete.
struct VolumeIndexCheckpoint {
    std::string volume_identity;
    std::string journal_id;
    std::string next_usn;
    std::string generation_id;
    uint32_t index_format_version = 0;

    bool operator==(const VolumeIndexCheckpoint&) const = default;
};

// "g-" and the FNV-1a 64 hash text of the parts joined by NUL bytes.
std::string generation_id_of(std::initializer_list<std::string_view> parts);

template <class... Parts>
    requires(sizeof...(Parts) >= 1 && sizeof...(Parts) <= 4)
std::string generation_id(const Parts&... parts) {
    return generation_id_of({std::string_view(parts)...});
}

enum class IndexOperationMode : uint8_t { LoadedCache, IncrementallySynced, FullyRebuilt };
enum class FullRebuildReason : uint8_t { JournalGap, VolumeChanged, UnsupportedFs, Permission, CacheIncompatible };

std::string_view to_text(IndexOperationMode mode);
std::string_view to_text(FullRebuildReason reason);

// The outcome of an index operation for one root.
struct IndexOperationResult {
    IndexOperationMode mode = IndexOperationMode::LoadedCache;
    std::string generation_id;
    uint64_t total_count = 0;
    uint64_t file_count = 0;
    uint64_t dir_count = 0;
    double elapsed_secs = 0.0;
    uint64_t content_generated_at_unix_secs = 0;
    std::optional<VolumeIndexCheckpoint> checkpoint;
    std::optional<FullRebuildReason> requires_full_rebuild;
};

// JSON forms: compact objects with the fields in declared order; an absent checkpoint is null. Readers
// are lenient: keys in any order, unknown keys skipped, the array form accepted.
json::Document to_json(const IndexCompatibility& compatibility);
json::Document to_json(const VolumeCacheIdentity& identity);
json::Document to_json(const std::optional<VolumeIndexCheckpoint>& checkpoint);

Result<IndexCompatibility> read_index_compatibility(const json::Value& value);
Result<VolumeCacheIdentity> read_volume_cache_identity(const json::Value& value);
Result<VolumeIndexCheckpoint> read_volume_index_checkpoint(const json::Value& value);

}  // namespace norvex
