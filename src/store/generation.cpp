#include "store/generation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <variant>
#include <vector>

#include "base/fnv.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "base/unicode.hpp"
#include "store/read_ahead.hpp"
#include "sys/directory_lock.hpp"
#include "sys/file_copies.hpp"
#include "sys/files.hpp"
#include "sys/json_file.hpp"
#include "sys/process.hpp"

namespace norvex {

namespace {

constexpr std::string_view kIncompatible = "generation metadata 不兼容";
constexpr std::string_view kIntegrityFailed = "mmap generation 完整性校验失败";
constexpr std::string_view kLockFailed = "锁定 generation store 失败";
constexpr size_t kChecksumBlock = 65536;
// Manifests and metadata records are a few hundred bytes; anything near this bound is not one.
constexpr uint64_t kMaxRecordFileBytes = uint64_t{1} << 20;

constexpr std::array<std::string_view, 1> kManifestFields = {"active_generation_id"};
constexpr std::array<std::string_view, 7> kMetadataFields = {
    "generation_id", "compatibility", "identity", "checkpoint", "content_generated_at_unix_secs", "data_checksum",
    "data_len"};
// Written after the fields above and only when known. It is no field of the array form, whose seven
// elements older writers and readers agree on; a reader that does not know it skips it in the object form.
constexpr std::string_view kSourceRootKey = "source_root";

Error step_failed(std::string_view step, const std::string& cause) { return make_error(json::step_error(step, cause)); }

bool ends_with_tmp(std::string_view name) { return name.ends_with(kTmpSuffix); }

// One mutex per store directory in this process; entries live as long as the process.
struct StoreMutexes {
    Mutex mutex;
    std::map<std::string, std::unique_ptr<Mutex>> by_dir GUARDED_BY(mutex);
};

Mutex& store_mutex(const std::string& dir) {
    static StoreMutexes registry;
    MutexLock held(registry.mutex);
    auto& mutex = registry.by_dir[sys::absolute_path(dir)];
    if (!mutex) mutex = std::make_unique<Mutex>();
    return *mutex;
}

}  // namespace

// The store's one writer: this process's threads through the directory's mutex, then other processes
// through the lock on the store directory, which must exist. Commits, cleanups and manifest repairs hold
// it, so that no cleanup meets another writer's temporary directory and no two commits interleave.
class GenerationStore::WriterLock {
public:
    static Result<WriterLock> acquire(const std::string& dir) {
        std::unique_lock threads(store_mutex(dir));
        auto processes = sys::DirectoryLock::acquire(dir);
        if (!processes) return std::move(processes).take_error();
        return WriterLock(std::move(threads), std::move(*processes));
    }

private:
    WriterLock(std::unique_lock<Mutex> threads, sys::DirectoryLock processes)
        : threads_(std::move(threads)), processes_(std::move(processes)) {}

    std::unique_lock<Mutex> threads_;
    sys::DirectoryLock processes_;
};

namespace {

Result<GenerationMetadata> read_metadata_file(const std::string& path) {
    return json::read_json(path, read_generation_metadata, kMaxRecordFileBytes);
}

// What the verified load of one generation found. `definite` tells a directory that cannot hold a good
// generation of that id (other id, other build or root, damaged file, malformed metadata) from one that
// could not be read just now; only the former may be deleted.
struct GenerationCheck {
    std::optional<LoadedMappedGeneration> loaded;
    std::string error;
    bool definite = false;
};

GenerationCheck failed_check(std::string error, bool definite) { return GenerationCheck{std::nullopt, std::move(error), definite}; }

// Whether a stored generation may serve a store of the root given (none: any root) with this build and
// identity. A generation that recorded no root is judged by its identity alone.
bool serves(const GenerationMetadata& stored, const IndexCompatibility& compatibility,
            const VolumeCacheIdentity& identity, const std::optional<std::string>& root) {
    if (CacheCompatibility::evaluate(stored.compatibility, stored.identity, compatibility, identity) ==
        CacheCompatibility::Incompatible)
        return false;
    return !root || !stored.source_root || stored.source_root == root;
}

// A committed generation's files are regular files from the moment its directory has its name: one that
// is missing or is anything else (a named pipe, a directory, a device) shows a damaged generation, while a
// failure to look may pass. The file's size when it is regular.
std::variant<uint64_t, GenerationCheck> store_file_size(const std::string& path, std::string_view step) {
    auto status = sys::query_status(path);
    if (!status) return failed_check(json::step_error(step, status.error()), false);
    if (!status->has_value()) return failed_check(json::step_error(step, sys::not_found_text()), true);
    if ((*status)->kind != sys::FileKind::regular) return failed_check(json::step_error(step, sys::kNotRegularFile), true);
    return (*status)->size;
}

GenerationCheck check_generation(const std::string& dir, std::string_view id, const IndexCompatibility& compatibility,
                                 const VolumeCacheIdentity& identity, const std::optional<std::string>& root) {
    const std::string metadata_path = sys::join_path(dir, kMetadataFileName);
    if (auto metadata_size = store_file_size(metadata_path, json::kOpenFailed);
        auto* failed = std::get_if<GenerationCheck>(&metadata_size))
        return std::move(*failed);
    auto text = json::read_json_text(metadata_path, kMaxRecordFileBytes);
    if (!text) return failed_check(text.error(), false);
    auto metadata = json::parse_record(*text, read_generation_metadata);
    if (!metadata) return failed_check(metadata.error(), true);
    if (metadata->generation_id != id || !serves(*metadata, compatibility, identity, root))
        return failed_check(std::string(kIncompatible), true);

    const std::string data_path = sys::join_path(dir, kIndexFileName);
    auto data_size = store_file_size(data_path, "读取 mmap data 元数据失败");
    if (auto* failed = std::get_if<GenerationCheck>(&data_size)) return std::move(*failed);
    if (std::get<uint64_t>(data_size) != metadata->data_len) return failed_check(std::string(kIntegrityFailed), true);
    auto checksum = checksum_file(data_path);
    if (!checksum) return failed_check(checksum.error(), false);
    if (*checksum != metadata->data_checksum) return failed_check(std::string(kIntegrityFailed), true);

    // A file that matches its checksum can still be damaged: the checksum only says that nobody changed
    // it since the metadata was written, not who wrote both.
    const auto started = MappedDatabase::Clock::now();
    auto map = MappedDatabase::map(data_path);
    if (!map) return failed_check(map.error(), false);
    auto database = MappedDatabase::from_mapping(std::move(*map), started);
    if (!database) return failed_check(database.error(), true);
    return GenerationCheck{LoadedMappedGeneration{std::move(*metadata), std::move(*database)}, {}, false};
}

// Every quiet sync names its base's data file once more, and a cleanup cannot remove a name while a live
// index maps the file (Windows refuses any of its names): with the host holding its newest index, names and
// generations would pile up one per sync. A data file with this many names is copied instead, at the cost
// of writing the whole index once every few quiet syncs where names are kept; the host then maps the copy,
// and once it lets the old index go a cleanup removes every old name. Where removal works, a file has two.
constexpr uint64_t kMaxDataFileNames = 4;

bool has_room_for_a_name(const std::string& data_file) {
    auto status = sys::query_status(data_file);
    return status && status->has_value() && (*status)->names < kMaxDataFileNames;
}

// Removes a generation directory whole or not at all, data file first. Windows refuses to remove a file a
// live index maps (under any of its names: a checkpoint generation's data file is its base's), and a
// generation stripped of its metadata but not of its data would be kept forever, since only directories
// with readable metadata are pruned. A data file still there after its removal (a handle still holds it
// open) keeps the metadata too, until a later cleanup.
void remove_generation(const std::string& dir) {
    const std::string data = sys::join_path(dir, kIndexFileName);
    if (!sys::remove_tree(data)) return;
    auto data_status = sys::query_status(data);
    if (!data_status || data_status->has_value()) return;
    (void)sys::remove_tree(dir);
}

// Clears the temporary directory of a commit before it starts. An interrupted checkpoint commit leaves
// in it a second name of its base's data file, which Windows cannot remove while a live index maps the
// base: the directory is then moved out of the way under a name of its own, for a later cleanup to
// remove. Fails with the removal's error when the directory can be neither removed nor moved.
Result<void> clear_temporary(const std::string& temp_dir, std::string_view id) {
    auto removed = sys::remove_tree(temp_dir);
    if (removed) return {};
    static std::atomic<uint64_t> set_aside_count{0};
    const std::string aside =
        sys::join_path(sys::parent_path(temp_dir), set_aside_temp_name(id, sys::current_process_id(), ++set_aside_count));
    if (sys::publish_rename(temp_dir, aside)) return {};
    return removed;
}

// A commit's temporary directory from its creation until it takes its final name. A commit that fails in
// between clears it on its way out (sets it aside when it cannot be removed yet), so that a failed commit
// gives back the room it took, up to a whole index file on a full disk. Best effort: whatever stays is
// the next cleanup's.
class TemporaryGeneration {
public:
    TemporaryGeneration(std::string dir, std::string_view id) : dir_(std::move(dir)), id_(id) {}
    TemporaryGeneration(const TemporaryGeneration&) = delete;
    TemporaryGeneration& operator=(const TemporaryGeneration&) = delete;
    ~TemporaryGeneration() {
        if (!published_) (void)clear_temporary(dir_, id_);
    }

    void published() { published_ = true; }

private:
    std::string dir_;
    std::string id_;
    bool published_ = false;
};

// Only a writer holding the store's lock writes a manifest under a temporary name, so while the lock is
// held every such file, whichever process's it is, was left by a writer that stopped between writing
// and renaming it.
void remove_manifest_temporaries(const std::string& store_dir) {
    auto names = sys::list_directory(store_dir);
    if (!names) return;
    for (const std::string& name : *names)
        if (is_manifest_temp_name(name)) (void)sys::remove_tree(sys::join_path(store_dir, name));
}

// The active generation's id as the manifest names it now; nothing when it cannot be read.
std::optional<std::string> manifest_id(const std::string& store_dir) {
    auto manifest =
        json::read_json(sys::join_path(store_dir, kManifestFileName), read_generation_manifest, kMaxRecordFileBytes);
    if (!manifest) return std::nullopt;
    return std::move(manifest->active_generation_id);
}

struct Candidate {
    uint64_t content_time = 0;
    std::string name;
};

// Newest content first; equal times by name, the greater first.
void sort_newest_first(std::vector<Candidate>& candidates) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.content_time != b.content_time) return a.content_time > b.content_time;
        return a.name > b.name;
    });
}

}  // namespace

json::Document to_json(const GenerationManifest& manifest) {
    return json::Document{{"active_generation_id", manifest.active_generation_id}};
}

json::Document to_json(const GenerationMetadata& m) {
    json::Document document{{"generation_id", m.generation_id},
                            {"compatibility", to_json(m.compatibility)},
                            {"identity", to_json(m.identity)},
                            {"checkpoint", to_json(m.checkpoint)},
                            {"content_generated_at_unix_secs", m.content_generated_at_unix_secs},
                            {"data_checksum", m.data_checksum},
                            {"data_len", m.data_len}};
    if (m.source_root) document[kSourceRootKey] = *m.source_root;
    return document;
}

Result<GenerationManifest> read_generation_manifest(const json::Value& value) {
    json::RecordReader r(value, kManifestFields, json::UnknownKeys::skip, json::ArrayForm::accepted);
    GenerationManifest manifest;
    manifest.active_generation_id = r.text("active_generation_id");
    return r.finish(std::move(manifest));
}

Result<GenerationMetadata> read_generation_metadata(const json::Value& value) {
    json::RecordReader r(value, kMetadataFields, json::UnknownKeys::skip, json::ArrayForm::accepted);
    GenerationMetadata m;
    m.generation_id = r.text("generation_id");
    m.compatibility = r.record("compatibility", read_index_compatibility);
    m.identity = r.record("identity", read_volume_cache_identity);
    m.checkpoint = r.optional_record("checkpoint", read_volume_index_checkpoint);
    m.content_generated_at_unix_secs = r.u64("content_generated_at_unix_secs");
    m.data_checksum = r.text("data_checksum");
    m.data_len = r.u64("data_len");
    if (!r.ok() || !value.is_object()) return r.finish(std::move(m));
    if (auto root = value.find(kSourceRootKey); root != value.end() && !root->is_null()) {
        if (!root->is_string()) return json::invalid_type(*root, "a string for `source_root`");
        m.source_root = root->get<std::string>();
    }
    return m;
}

Result<std::string> checksum_file(const std::string& path) {
    auto file = sys::File::open_read(path);
    if (!file) return step_failed("打开 checksum 文件失败", file.error());
    Fnv1a64 hash;
    auto read = read_ahead(*file, kChecksumBlock, [&](std::string_view bytes) { hash.update(bytes); });
    if (!read) return step_failed("读取 checksum 文件失败", read.error());
    return hash_text(hash.value());
}

GenerationStore::GenerationStore(std::string_view path, std::optional<std::string_view> root)
    : dir_(std::string(path) + ".generations") {
    if (root) root_ = recorded_root(*root);
}

GenerationStore GenerationStore::over_base(std::string_view base_id) const {
    GenerationStore store = *this;
    store.required_base_ = std::string(base_id);
    return store;
}

bool GenerationStore::is_active_locked(const WriterLock&, std::string_view id) const {
    if (manifest_id(dir_) != id) return false;
    auto metadata = read_metadata_file(sys::join_path(generation_dir(id), kMetadataFileName));
    return metadata.ok();
}

std::string GenerationStore::generations_dir() const { return sys::join_path(dir_, kGenerationsDirName); }

std::string GenerationStore::generation_dir(std::string_view id) const { return sys::join_path(generations_dir(), id); }

Result<void> GenerationStore::commit_with_fault(const MftDatabase& db, GenerationMetadata metadata) const {
    auto committed = commit_with_fault(std::move(metadata), [&](const std::string& path) { return mmap_index::write(db, path); });
    if (!committed) return std::move(committed).take_error();
    return {};
}

Result<GenerationMetadata> GenerationStore::commit_checkpoint(std::string_view base_id, GenerationMetadata metadata) const {
    const std::string base_dir = generation_dir(base_id);
    const std::string base_metadata = sys::join_path(base_dir, kMetadataFileName);
    auto base = read_metadata_file(base_metadata);
    // Over a required base, a base another writer pruned meanwhile is told by the commit's check under the
    // writer lock; one that is still there is read again.
    if (!base && !required_base_) return std::move(base).take_error();
    const std::string base_data = sys::join_path(base_dir, kIndexFileName);
    auto reuse_base_data = [&](const std::string& path) -> Result<WrittenData> {
        if (!base) base = read_metadata_file(base_metadata);
        if (!base) return std::move(base).take_error();
        if (!has_room_for_a_name(base_data) || !sys::link_file(base_data, path)) {
            // A file system without hard links, a link refused, or a file with names enough: the bytes are
            // copied instead.
            if (auto copied = sys::copy_file_synced(base_data, path); !copied)
                return step_failed("复用 generation data 失败", copied.error());
        }
        return WrittenData{base->data_len, base->data_checksum};
    };
    return commit_with_fault(std::move(metadata), reuse_base_data, kCheckpointSteps);
}

Result<GenerationMetadata> GenerationStore::commit_with_fault(GenerationMetadata metadata,
                                                              const DataFileWriter& write_data,
                                                              const CommitSteps& steps) const {
    if (auto created = sys::create_directories(generations_dir()); !created)
        return step_failed(steps.create_generations_dir, created.error());
    auto lock = WriterLock::acquire(dir_);
    if (!lock) return step_failed(kLockFailed, lock.error());
    if (required_base_ && !is_active_locked(*lock, *required_base_)) return make_error(std::string(kBaseReplaced));
    if (root_) metadata.source_root = root_;

    const std::string id = metadata.generation_id;
    const std::string final_dir = generation_dir(id);
    auto existing = sys::query_status(final_dir);
    if (existing && existing->has_value()) {
        GenerationCheck check = check_generation(final_dir, id, metadata.compatibility, metadata.identity, root_);
        if (check.loaded) {
            if (auto switched = switch_manifest_locked(*lock, id); !switched) return std::move(switched).take_error();
            cleanup_locked(*lock, id);
            return std::move(check.loaded->metadata);
        }
        if (!check.definite) return make_error(std::move(check.error));
        if (auto removed = sys::remove_tree(final_dir); !removed)
            return step_failed("清理无效 generation 失败", removed.error());
    }

    const std::string temp_dir = final_dir + std::string(kTmpSuffix);
    if (auto cleared = clear_temporary(temp_dir, id); !cleared) return step_failed(steps.remove_temporary, cleared.error());
    // Made before the directory: a creation can fail after the directory is there (syncing its name).
    TemporaryGeneration temporary(temp_dir, id);
    if (auto created = sys::create_directories(temp_dir); !created)
        return step_failed(steps.create_temporary, created.error());

    const std::string data_path = sys::join_path(temp_dir, kIndexFileName);
    auto written_data = write_data(data_path);
    if (!written_data) return std::move(written_data).take_error();
    if (!written_data->checksum) {
        auto checksum = checksum_file(data_path);
        if (!checksum) return std::move(checksum).take_error();
        written_data->checksum = std::move(*checksum);
    }
    metadata.data_checksum = std::move(*written_data->checksum);
    metadata.data_len = written_data->length;
    if (auto written = json::write_json_synced(sys::join_path(temp_dir, kMetadataFileName), to_json(metadata)); !written)
        return std::move(written).take_error();

    // The names of the metadata and the data file must be durable inside the directory before the
    // directory takes its final name.
    if (auto synced = sys::sync_directory(temp_dir); !synced) return step_failed(steps.publish, synced.error());
    if (auto renamed = sys::publish_rename(temp_dir, final_dir); !renamed) return step_failed(steps.publish, renamed.error());
    temporary.published();
    if (auto switched = switch_manifest_locked(*lock, id); !switched) return std::move(switched).take_error();
    cleanup_locked(*lock, id);
    return metadata;
}

Result<LoadedMappedGeneration> GenerationStore::load_mapped_generation(std::string_view id,
                                                                       const IndexCompatibility& expected_compatibility,
                                                                       const VolumeCacheIdentity& expected_identity) const {
    GenerationCheck check = check_generation(generation_dir(id), id, expected_compatibility, expected_identity, root_);
    if (!check.loaded) return make_error(std::move(check.error));
    return std::move(*check.loaded);
}

Result<LoadedMappedGeneration> GenerationStore::load_latest_mapped(const IndexCompatibility& expected_compatibility,
                                                                   const VolumeCacheIdentity& expected_identity) const {
    const std::optional<std::string> named = manifest_id(dir_);
    if (named) {
        auto loaded = load_mapped_generation(*named, expected_compatibility, expected_identity);
        if (loaded) return loaded;
    }
    // The fallback holds the writer lock, so that no commit can prune the generations it is scanning nor
    // have its manifest overwritten by the repair. A commit that moved the manifest while this thread was
    // loading has made a new generation active: that one is tried first.
    auto lock = WriterLock::acquire(dir_);
    if (!lock) return step_failed("读取 generation 目录失败", lock.error());
    const std::optional<std::string> named_now = manifest_id(dir_);
    if (named_now && named_now != named) {
        auto loaded = load_mapped_generation(*named_now, expected_compatibility, expected_identity);
        if (loaded) return loaded;
    }

    auto names = sys::list_directory(generations_dir());
    if (!names) return step_failed("读取 generation 目录失败", names.error());
    std::vector<Candidate> candidates;
    for (const std::string& raw_name : *names) {
        std::string name = unicode::sanitize_utf8(raw_name);
        if (ends_with_tmp(name)) continue;
        const std::string dir = generation_dir(name);
        auto status = sys::query_status(dir);
        if (!status || !status->has_value() || (*status)->kind != sys::FileKind::directory) continue;
        auto metadata = read_metadata_file(sys::join_path(dir, kMetadataFileName));
        if (!metadata || !serves(*metadata, expected_compatibility, expected_identity, root_)) continue;
        candidates.push_back({metadata->content_generated_at_unix_secs, std::move(name)});
    }
    sort_newest_first(candidates);

    for (const Candidate& candidate : candidates) {
        auto loaded = load_mapped_generation(candidate.name, expected_compatibility, expected_identity);
        if (!loaded) continue;
        // A failed repair leaves the store as it was.
        (void)switch_manifest_locked(*lock, candidate.name);
        return loaded;
    }
    return make_error("没有完整且兼容的 mmap generation");
}

Result<std::optional<GenerationMetadata>> GenerationStore::find_generation(std::string_view id) const {
    const std::string dir = generation_dir(id);
    auto status = sys::query_status(dir);
    if (!status) return step_failed("读取 generation 目录失败", status.error());
    if (!status->has_value()) return std::optional<GenerationMetadata>{};
    auto metadata = read_metadata_file(sys::join_path(dir, kMetadataFileName));
    if (!metadata) return std::move(metadata).take_error();
    return std::optional<GenerationMetadata>{std::move(*metadata)};
}

std::optional<std::string> GenerationStore::active_generation_id() const { return manifest_id(dir_); }

Result<void> GenerationStore::switch_manifest(std::string_view id) const {
    if (auto created = sys::create_directories(dir_); !created) return step_failed("创建 generation store 失败", created.error());
    auto lock = WriterLock::acquire(dir_);
    if (!lock) return step_failed(kLockFailed, lock.error());
    return switch_manifest_locked(*lock, id);
}

Result<void> GenerationStore::switch_manifest_locked(const WriterLock&, std::string_view id) const {
    if (auto created = sys::create_directories(dir_); !created) return step_failed("创建 generation store 失败", created.error());
    const std::string temp = sys::join_path(dir_, manifest_temp_name(sys::current_process_id()));
    if (auto written = json::write_json_synced(temp, to_json(GenerationManifest{std::string(id)})); !written)
        return written;
    if (auto renamed = sys::publish_rename(temp, sys::join_path(dir_, kManifestFileName)); !renamed)
        return step_failed("原子切换 manifest 失败", renamed.error());
    return {};
}

void GenerationStore::cleanup_old_generations(std::string_view active_id) const {
    if (auto lock = WriterLock::acquire(dir_)) cleanup_locked(*lock, active_id);
}

void GenerationStore::cleanup_locked(const WriterLock&, std::string_view active_id) const {
    remove_manifest_temporaries(dir_);
    auto names = sys::list_directory(generations_dir());
    if (!names) return;
    std::vector<Candidate> generations;
    for (const std::string& raw_name : *names) {
        std::string name = unicode::sanitize_utf8(raw_name);
        const std::string path = generation_dir(name);
        if (ends_with_tmp(name)) {
            (void)sys::remove_tree(path);
            continue;
        }
        auto metadata = read_metadata_file(sys::join_path(path, kMetadataFileName));
        if (metadata) generations.push_back({metadata->content_generated_at_unix_secs, std::move(name)});
    }
    sort_newest_first(generations);
    bool kept_other = false;
    for (const Candidate& generation : generations) {
        if (generation.name == active_id) continue;
        if (!kept_other) {
            kept_other = true;
            continue;
        }
        remove_generation(generation_dir(generation.name));
    }
}

}  // namespace norvex
