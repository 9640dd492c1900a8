// The generation store: the on-disk index of one root as a series of immutable generations, each a
// directory holding an index data file and its metadata, and a manifest naming the active one (the names
// are in store_files.hpp).
//
// A commit is all-or-nothing: the generation is written under <id>.tmp, synced, renamed into place and
// only then named by the manifest. A commit that fails clears its <id>.tmp on its way out; one that a kill
// left, or one that cannot be removed yet, is moved aside (store_files.hpp) for a later cleanup. A load
// verifies identity, compatibility, length and checksum before mapping, and falls back to the newest good
// generation when the active one fails.
//
// Threads and processes: commits, cleanups, manifest switches and the fallback of a load of one store
// directory are serialised by its writer lock: a per-directory mutex within the process, then an
// advisory lock on the store directory across processes (sys/directory_lock.hpp). While it is held a
// commit's data writer may take the file-delta scratch mutex (store/file_change_scratch.hpp), never the
// other way round; nothing else is taken. A load of the active generation runs beside them without it; should a writer prune
// that generation meanwhile, the load falls back under the lock. A lock that cannot be taken fails the
// commit or switch with "锁定 generation store 失败".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "db/db.hpp"
#include "store/index.hpp"
#include "store/mmap_index.hpp"
#include "store/store_files.hpp"

namespace norvex {

struct GenerationManifest {
    std::string active_generation_id;
};

struct GenerationMetadata {
    std::string generation_id;
    IndexCompatibility compatibility;
    VolumeCacheIdentity identity;
    std::optional<VolumeIndexCheckpoint> checkpoint;
    uint64_t content_generated_at_unix_secs = 0;
    std::string data_checksum;
    uint64_t data_len = 0;
    // The root the generation was built from (recorded_root), set by a store of one root. The identity
    // keeps only the drive of a drive path; a generation without it serves any root of its identity.
    std::optional<std::string> source_root = std::nullopt;
};

struct LoadedMappedGeneration {
    GenerationMetadata metadata;
    std::shared_ptr<const MappedDatabase> database;
};

json::Document to_json(const GenerationManifest& manifest);
json::Document to_json(const GenerationMetadata& metadata);
Result<GenerationManifest> read_generation_manifest(const json::Value& value);
Result<GenerationMetadata> read_generation_metadata(const json::Value& value);

// FNV-1a 64 hash text of the file's bytes, read in 64 KiB blocks.
Result<std::string> checksum_file(const std::string& path);

class GenerationStore {
public:
    // The store of the cache path: path with ".generations" appended. Touches no file. A store given the
    // root it serves records the root in every generation it commits, and takes one recorded from another
    // root for incompatible, as if its identity differed.
    explicit GenerationStore(std::string_view path, std::optional<std::string_view> root = std::nullopt);

    // This store, for commits derived from generation base_id: each fails with kBaseReplaced, having
    // written nothing, unless base_id is still the active generation once the writer lock is held. Another
    // writer may have switched the manifest away from it, or pruned it, since the caller loaded it.
    GenerationStore over_base(std::string_view base_id) const;

    const std::string& dir() const { return dir_; }
    std::string generation_dir(std::string_view id) const;

    // What a data writer made: the file's length, and its checksum when the writer knows it without
    // reading the file back (a reused file's is its source's); without one the commit reads the file.
    struct WrittenData {
        WrittenData(uint64_t length, std::optional<std::string> checksum = std::nullopt)
            : length(length), checksum(std::move(checksum)) {}
        uint64_t length;
        std::optional<std::string> checksum;
    };

    // Writes the index data file of a generation at the path given.
    using DataFileWriter = std::function<Result<WrittenData>(const std::string& path)>;

    // The texts of the steps a commit fails in, so that each kind of commit names its own.
    struct CommitSteps {
        std::string_view create_generations_dir;
        std::string_view remove_temporary;
        std::string_view create_temporary;
        std::string_view publish;
    };
    static constexpr CommitSteps kGenerationSteps{"创建 generation 目录失败", "清理残留临时 generation 失败",
                                                  "创建临时 generation 失败", "提交 generation 目录失败"};
    static constexpr CommitSteps kFileDeltaSteps{"创建 generation 目录失败", "清理文件增量临时 generation 失败",
                                                 "创建文件增量 generation 失败", "提交文件增量 generation 失败"};
    static constexpr CommitSteps kCheckpointSteps{"创建 checkpoint generation 失败", "清理 checkpoint 临时 generation 失败",
                                                  "创建 checkpoint generation 失败", "提交 checkpoint generation 失败"};

    // Writes a generation metadata.generation_id whose data file write_data makes, and makes it active;
    // returns the metadata it wrote, or the stored metadata of the generation it adopted. The caller fills
    // everything but data_checksum and data_len. A generation of that id already on disk is verified
    // against the caller's identity and compatibility: adopted unwritten when it verifies, replaced when
    // it definitely does not hold that generation. write_data runs under the writer lock. Fault injection
    // goes through the file layer's hook (sys/fault.hpp).
    Result<GenerationMetadata> commit_with_fault(GenerationMetadata metadata, const DataFileWriter& write_data,
                                                 const CommitSteps& steps = kGenerationSteps) const;

    // A generation with new metadata over the data file of generation base_id, which it names a second
    // time: a hard link, where nothing of the index is written or read again; a copy where links fail or
    // the file has a few names already (generation.cpp tells why). The base's metadata must be readable,
    // also when the new generation is already on disk; through over_base, once the writer lock is held.
    Result<GenerationMetadata> commit_checkpoint(std::string_view base_id, GenerationMetadata metadata) const;

    // The commit of an in-memory database, written by mmap_index::write.
    Result<void> commit_with_fault(const MftDatabase& db, GenerationMetadata metadata) const;

    Result<LoadedMappedGeneration> load_latest_mapped(const IndexCompatibility& expected_compatibility,
                                                      const VolumeCacheIdentity& expected_identity) const;

    Result<LoadedMappedGeneration> load_mapped_generation(std::string_view id,
                                                          const IndexCompatibility& expected_compatibility,
                                                          const VolumeCacheIdentity& expected_identity) const;

    // The metadata of generation id; nothing when there is no such generation directory.
    Result<std::optional<GenerationMetadata>> find_generation(std::string_view id) const;

    // The generation the manifest names now; nothing when it cannot be read.
    std::optional<std::string> active_generation_id() const;

    Result<void> switch_manifest(std::string_view id) const;

    // Keeps the active generation and the newest other one by content time; removes every ".tmp"
    // entry, and every manifest temporary file (none is in flight while the writer lock is held).
    // Directories without readable metadata stay, and so does, whole, a generation whose data file
    // cannot be removed yet (on Windows while a live index maps it). Failures are ignored.
    void cleanup_old_generations(std::string_view active_id) const;

private:
    // The store's writer lock held; only taking the lock makes one, so the steps that need it take one.
    class WriterLock;

    std::string generations_dir() const;
    Result<void> switch_manifest_locked(const WriterLock& held, std::string_view id) const;
    // Whether the manifest names generation id and its metadata is there to read.
    bool is_active_locked(const WriterLock& held, std::string_view id) const;
    void cleanup_locked(const WriterLock& held, std::string_view active_id) const;

    std::string dir_;
    std::optional<std::string> root_;
    std::optional<std::string> required_base_;
};

// The error of a commit through GenerationStore::over_base whose base is no longer active.
inline constexpr std::string_view kBaseReplaced = "base generation 已被替换";

}  // namespace norvex
