/*
 * Turns loaded and freshly committed generations into the results and databases handed to callers.
 * A rebuild goes through commit_and_serve, which writes the database and maps it back with
 * load_committed; rebuilt_root makes a root's result of that, and summarize folds the results of
 * several roots into one. The per-root results share one builder, loaded_generation_result, whose
 * mode rebuilt_root overrides when the new database is the one served. Nothing is kept in memory
 * between calls; the lasting state is the store on disk, which other writers may change meanwhile.
 */
#include "volume/index_operation.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/fnv.hpp"
#include "protocol/volume_error.hpp"
#include "sys/files.hpp"

namespace norvex {
namespace {

void warn_permission_fallback(const std::string& commit_error) {
    std::string line(kPermissionFallbackWarning);
    line += commit_error;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Feeds the value as eight bytes, lowest first, whatever the host's byte order: 258 goes in as 2,
// 1 and six zeros.
void update_digest(Fnv1a64& hash, uint64_t value) {
    char bytes[sizeof value];
    for (size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    hash.update(std::string_view(bytes, sizeof bytes));
}

void digest_entry(Fnv1a64& hash, const SearchDatabase& db, const CompactEntry& entry, uint8_t kind) {
    // The parent as a position among the directories, since entry numbers differ between scans.
    auto parent = db.dir_index_by_frn(entry.parent_frn);
    std::string_view name = db.name(entry);
    update_digest(hash, kind);
    // Adding one leaves 0 for a parent that is not among the directories, so the first directory
    // counts as 1.
    update_digest(hash, parent ? uint64_t{*parent} + 1 : 0);
    // The length goes in before the bytes, so that the end of a name cannot be mistaken for the
    // start of what follows.
    update_digest(hash, name.size());
    hash.update(name);
}

// The order of the tests is the ranking: one rebuilt root among ten cached ones makes the summary
// FullyRebuilt. An empty list gives LoadedCache.
IndexOperationMode summary_mode(const std::vector<std::pair<std::string, IndexOperationResult>>& per_root) {
    auto any = [&](IndexOperationMode mode) {
        return std::any_of(per_root.begin(), per_root.end(), [&](const auto& pair) { return pair.second.mode == mode; });
    };
    if (any(IndexOperationMode::FullyRebuilt)) return IndexOperationMode::FullyRebuilt;
    if (any(IndexOperationMode::IncrementallySynced)) return IndexOperationMode::IncrementallySynced;
    return IndexOperationMode::LoadedCache;
}

}  // namespace

IndexOperationResult loaded_generation_result(const LoadedMappedGeneration& loaded, double elapsed_secs,
                                              std::optional<FullRebuildReason> reason) {
    IndexOperationResult result;
    result.mode = IndexOperationMode::LoadedCache;
    result.generation_id = loaded.metadata.generation_id;
    result.total_count = loaded.database->total_count();
    result.file_count = loaded.database->file_count();
    result.dir_count = loaded.database->dir_count();
    result.elapsed_secs = elapsed_secs;
    result.content_generated_at_unix_secs = loaded.metadata.content_generated_at_unix_secs;
    result.checkpoint = loaded.metadata.checkpoint;
    result.requires_full_rebuild = reason;
    return result;
}

std::string content_digest(const SearchDatabase& db) {
    Fnv1a64 hash;
    // Directories go in first, under kind 1, then files under kind 0; changing this order or the
    // numbers would change the digest of an unchanged tree.
    for (uint64_t i = 0; i < db.dir_len(); ++i) digest_entry(hash, db, db.dir_entry(i), 1);
    for (uint64_t i = 0; i < db.file_len(); ++i) digest_entry(hash, db, db.file_entry(i), 0);
    return hash_text(hash.value());
}

Result<ServedGeneration> commit_and_serve(const GenerationStore& store, const MftDatabase& db,
                                          const GenerationMetadata& metadata) {
    const IndexCompatibility& compatibility = metadata.compatibility;
    const VolumeCacheIdentity& identity = metadata.identity;
    auto committed = store.commit_with_fault(db, metadata);
    if (!committed) {
        const std::string& error = committed.error();
        // The commit's error is a text, so the permission case is told by classifying the message.
        if (reason_code_for_error(error).code != SearchStatusReasonCode::Permission) return make_error(error);
        auto stored = store.load_latest_mapped(compatibility, identity);
        // The caller learns why the commit failed, not why the fallback did.
        if (!stored) return make_error(error);
        warn_permission_fallback(error);
        return ServedGeneration{std::move(*stored), true};
    }

    // What is served is the mapped generation from the store, not db itself, so a rebuilt root and
    // a cached one hand out the same type of database.
    auto reloaded = load_committed(store, metadata);
    if (!reloaded) return std::move(reloaded).take_error();
    return ServedGeneration{std::move(*reloaded), false};
}

Result<LoadedMappedGeneration> load_committed(const GenerationStore& store, const GenerationMetadata& metadata) {
    const IndexCompatibility& compatibility = metadata.compatibility;
    const VolumeCacheIdentity& identity = metadata.identity;
    auto reloaded = store.load_mapped_generation(metadata.generation_id, compatibility, identity);
    if (!reloaded) {
        auto still_there = store.find_generation(metadata.generation_id);
        // Two signs count as gone: the lookup worked and found nothing, or the load error holds
        // the system's not-found text. A lookup that failed is no sign by itself, and with neither
        // sign the load error is returned as it is.
        const bool gone = (still_there && !still_there->has_value()) ||
                          reloaded.error().find(sys::not_found_text()) != std::string::npos;
        if (gone) reloaded = store.load_latest_mapped(compatibility, identity);
    }
    return reloaded;
}

ServedRoot rebuilt_root(const ServedGeneration& served, ProgressClock::time_point start,
                        std::optional<FullRebuildReason> reason) {
    const LoadedMappedGeneration& generation = served.generation;
    // The given reason is replaced by Permission and the mode stays LoadedCache, since the
    // database served here is not the rebuilt one.
    if (served.kept_for_permission) {
        return {loaded_generation_result(generation, seconds_since(start), FullRebuildReason::Permission),
                generation.database};
    }
    IndexOperationResult result = loaded_generation_result(generation, seconds_since(start), reason);
    result.mode = IndexOperationMode::FullyRebuilt;
    return {std::move(result), generation.database};
}

IndexOperationResult summarize(const std::vector<std::pair<std::string, IndexOperationResult>>& per_root,
                               ProgressClock::time_point start) {
    IndexOperationResult summary;
    summary.mode = summary_mode(per_root);
    std::string joined_ids;
    for (size_t i = 0; i < per_root.size(); ++i) {
        const IndexOperationResult& result = per_root[i].second;
        // The NUL keeps the borders between ids: without it "a", "bc" and "ab", "c" would join to
        // the same text.
        if (i > 0) joined_ids += '\0';
        joined_ids += result.generation_id;
        summary.total_count += result.total_count;
        summary.file_count += result.file_count;
        summary.dir_count += result.dir_count;
        summary.content_generated_at_unix_secs =
            std::max(summary.content_generated_at_unix_secs, result.content_generated_at_unix_secs);
        // The first root that has a reason decides; the reasons of later roots are not recorded.
        if (!summary.requires_full_rebuild) summary.requires_full_rebuild = result.requires_full_rebuild;
    }
    summary.generation_id = generation_id(joined_ids);
    summary.elapsed_secs = seconds_since(start);
    // A checkpoint describes one volume and one journal position, so several roots have no common
    // one to report.
    if (per_root.size() == 1) summary.checkpoint = per_root.front().second.checkpoint;
    return summary;
}

bool holds_checkpoint(const GenerationMetadata& metadata, const VolumeIndexCheckpoint& checkpoint) {
    return metadata.checkpoint && *metadata.checkpoint == checkpoint;
}

Result<ServedRoot> compare_with_stored_checkpoint(std::string_view root, const std::string& cache_dir,
                                                  const VolumeIndexCheckpoint& checkpoint,
                                                  const std::vector<std::string>& exclude_dirs,
                                                  const IndexCompatibility& compatibility) {
    const ProgressClock::time_point start = ProgressClock::now();
    // The volume identity is taken from the caller's checkpoint rather than from a query of the
    // live volume.
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make(root, checkpoint.volume_identity, exclude_dirs);
    auto loaded = GenerationStore(cache_dir, root).load_latest_mapped(compatibility, identity);
    if (!loaded) return std::move(loaded).take_error();
    // Whichever reason is chosen, the stored database is still handed out with the result.
    IndexOperationResult result = loaded_generation_result(
        *loaded, seconds_since(start), holds_checkpoint(loaded->metadata, checkpoint) ? FullRebuildReason::UnsupportedFs : FullRebuildReason::CacheIncompatible);
    return ServedRoot{std::move(result), loaded->database};
}

}  // namespace norvex
