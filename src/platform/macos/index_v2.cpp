#include "platform/macos/index_v2.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/fnv.hpp"
#include "platform/macos/walker.hpp"
#include "protocol/volume_error.hpp"
#include "store/generation.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex::index_v2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoJournal = "no-journal";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A root served from the generation loaded, which a rebuild has just committed or which was on disk.
IndexOperationResult loaded_result(const LoadedMappedGeneration& loaded, Clock::time_point start,
                                   FullRebuildReason reason, IndexOperationMode mode = IndexOperationMode::LoadedCache) {
    IndexOperationResult result;
    result.mode = mode;
    result.generation_id = loaded.metadata.generation_id;
    result.total_count = loaded.database->total_count();
    result.file_count = loaded.database->file_count();
    result.dir_count = loaded.database->dir_count();
    result.elapsed_secs = seconds_since(start);
    result.content_generated_at_unix_secs = loaded.metadata.content_generated_at_unix_secs;
    result.checkpoint = loaded.metadata.checkpoint;
    result.requires_full_rebuild = reason;
    return result;
}

void warn_permission_fallback(const std::string& commit_error) {
    std::string line(kPermissionFallbackWarning);
    line += commit_error;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void update_digest(Fnv1a64& hash, uint64_t value) {
    char bytes[sizeof value];
    for (size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    hash.update(std::string_view(bytes, sizeof bytes));
}

void digest_entry(Fnv1a64& hash, const SearchDatabase& db, const CompactEntry& entry, uint8_t kind) {
    // The parent as a position among the directories, since entry numbers differ between walks.
    auto parent = db.dir_index_by_frn(entry.parent_frn);
    std::string_view name = db.name(entry);
    update_digest(hash, kind);
    update_digest(hash, parent ? uint64_t{*parent} + 1 : 0);
    update_digest(hash, name.size());
    hash.update(name);
}

struct RootOutcome {
    IndexOperationResult result;
    std::shared_ptr<const MappedDatabase> database;
};

Result<RootOutcome> build_root(const RootStore& root, const std::vector<std::string>& exclude_dirs, bool force) {
    const GenerationStore store(root.store_base);
    const Clock::time_point start = Clock::now();
    const IndexCompatibility compatibility = current_compatibility();
    const std::string volume_identity = root_volume_identity(root.root);
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make(root.root, volume_identity, exclude_dirs);

    if (!force) {
        auto loaded = store.load_latest_mapped(compatibility, identity);
        if (loaded) {
            return RootOutcome{loaded_result(*loaded, start, FullRebuildReason::UnsupportedFs), loaded->database};
        }
    }

    auto walked = walk_and_build_db(root.root, exclude_dirs);
    if (!walked) return std::move(walked).take_error();
    const uint64_t content_secs = sys::unix_time_ns() / 1'000'000'000;
    const std::string content_secs_text = std::to_string(content_secs);
    const std::string total_text = std::to_string(walked->total_count());
    // The content digest keeps a tree changed within the same second from reusing the old generation's id.
    const std::string digest = content_digest(*walked);
    GenerationMetadata metadata;
    metadata.generation_id = generation_id_of({volume_identity, kNoJournal, content_secs_text, total_text, digest});
    metadata.compatibility = compatibility;
    metadata.identity = identity;
    metadata.content_generated_at_unix_secs = content_secs;

    auto committed = store.commit_with_fault(*walked, metadata);
    if (!committed) {
        const std::string& error = committed.error();
        if (reason_code_for_error(error).code != SearchStatusReasonCode::Permission) return make_error(error);
        auto loaded = store.load_latest_mapped(compatibility, identity);
        if (!loaded) return make_error(error);
        warn_permission_fallback(error);
        return RootOutcome{loaded_result(*loaded, start, FullRebuildReason::Permission), loaded->database};
    }

    // The generation just committed, not the store's latest: another writer may have committed since.
    // Only when that writer has already pruned it, or is pruning it while we map it (a file of it is then
    // missing), is the latest taken instead, and the result describes whichever generation is handed out.
    auto reloaded = store.load_mapped_generation(metadata.generation_id, compatibility, identity);
    if (!reloaded) {
        auto still_there = store.find_generation(metadata.generation_id);
        const bool gone = (still_there && !still_there->has_value()) ||
                          reloaded.error().find(sys::not_found_text()) != std::string::npos;
        if (gone) reloaded = store.load_latest_mapped(compatibility, identity);
    }
    if (!reloaded) return std::move(reloaded).take_error();
    return RootOutcome{loaded_result(*reloaded, start, FullRebuildReason::UnsupportedFs, IndexOperationMode::FullyRebuilt),
                       reloaded->database};
}

IndexOperationMode summary_mode(const std::vector<std::pair<std::string, IndexOperationResult>>& per_root) {
    auto any = [&](IndexOperationMode mode) {
        return std::any_of(per_root.begin(), per_root.end(), [&](const auto& pair) { return pair.second.mode == mode; });
    };
    if (any(IndexOperationMode::FullyRebuilt)) return IndexOperationMode::FullyRebuilt;
    if (any(IndexOperationMode::IncrementallySynced)) return IndexOperationMode::IncrementallySynced;
    return IndexOperationMode::LoadedCache;
}

IndexOperationResult summarize(const std::vector<std::pair<std::string, IndexOperationResult>>& per_root,
                               Clock::time_point start) {
    IndexOperationResult summary;
    summary.mode = summary_mode(per_root);
    std::string joined_ids;
    for (size_t i = 0; i < per_root.size(); ++i) {
        const IndexOperationResult& result = per_root[i].second;
        if (i > 0) joined_ids += '\0';
        joined_ids += result.generation_id;
        summary.total_count += result.total_count;
        summary.file_count += result.file_count;
        summary.dir_count += result.dir_count;
        summary.content_generated_at_unix_secs =
            std::max(summary.content_generated_at_unix_secs, result.content_generated_at_unix_secs);
        if (!summary.requires_full_rebuild) summary.requires_full_rebuild = result.requires_full_rebuild;
    }
    summary.generation_id = generation_id(joined_ids);
    summary.elapsed_secs = seconds_since(start);
    if (per_root.size() == 1) summary.checkpoint = per_root.front().second.checkpoint;
    return summary;
}

}  // namespace

std::string root_volume_identity(std::string_view root) { return "root:" + normalize_root(root); }

std::string content_digest(const SearchDatabase& db) {
    Fnv1a64 hash;
    for (uint64_t i = 0; i < db.dir_len(); ++i) digest_entry(hash, db, db.dir_entry(i), 1);
    for (uint64_t i = 0; i < db.file_len(); ++i) digest_entry(hash, db, db.file_entry(i), 0);
    return hash_text(hash.value());
}

Result<IndexOperationBatch> build_roots(const std::vector<RootStore>& roots,
                                        const std::vector<std::string>& exclude_dirs, bool force) {
    const Clock::time_point start = Clock::now();
    if (auto checked = check_exclude_dirs(exclude_dirs); !checked) return std::move(checked).take_error();
    IndexOperationBatch batch;
    for (const RootStore& root : roots) {
        auto outcome = build_root(root, exclude_dirs, force);
        if (!outcome) return std::move(outcome).take_error();
        batch.volumes.push_back({root.root, std::move(outcome->database)});
        batch.per_root.emplace_back(root.root, std::move(outcome->result));
    }
    batch.summary = summarize(batch.per_root, start);
    return batch;
}

Result<IndexOperationBatch> sync_root(const std::string& root, const std::string& cache_dir,
                                      const VolumeIndexCheckpoint& checkpoint,
                                      const std::vector<std::string>& exclude_dirs) {
    const Clock::time_point start = Clock::now();
    if (auto checked = check_exclude_dirs(exclude_dirs); !checked) return std::move(checked).take_error();
    const IndexCompatibility compatibility = current_compatibility();
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make(root, checkpoint.volume_identity, exclude_dirs);
    auto loaded = GenerationStore(cache_dir).load_latest_mapped(compatibility, identity);
    if (!loaded) return std::move(loaded).take_error();
    const bool matches = loaded->metadata.checkpoint && *loaded->metadata.checkpoint == checkpoint;
    IndexOperationResult result = loaded_result(
        *loaded, start, matches ? FullRebuildReason::UnsupportedFs : FullRebuildReason::CacheIncompatible);
    IndexOperationBatch batch;
    batch.volumes.push_back({root, loaded->database});
    batch.per_root.emplace_back(root, result);
    batch.summary = std::move(result);
    return batch;
}

}  // namespace norvex::index_v2
