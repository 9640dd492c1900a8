#include "store/mmap_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/json.hpp"
#include "store/json_file.hpp"
#include "store/store_files.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex {

namespace {

constexpr size_t kBatchRecords = 8192;
constexpr uint64_t kPageSize = 4096;

constexpr std::string_view kSectionOverflow = "mmap section 溢出";
constexpr std::string_view kSectionOutside = "mmap section 越界或未对齐";

uint64_t magic_word() {
    uint64_t word = 0;
    std::memcpy(&word, kIndexMagic.data(), sizeof word);
    return word;
}

Error step_failed(std::string_view step, const std::string& cause) { return make_error(json::step_error(step, cause)); }

std::string_view bytes_of(const std::vector<char>& bytes) { return {bytes.data(), bytes.size()}; }

template <class T>
std::string_view bytes_of(std::span<const T> records) {
    return {reinterpret_cast<const char*>(records.data()), records.size_bytes()};
}

// Writes the file section by section. The first failure, named by its step, sticks: every later call
// does nothing, so the writer reads as the list of steps and asks for the outcome once.
class IndexWriter {
public:
    explicit IndexWriter(sys::File& file) : file_(file) {}

    uint64_t position(std::string_view step) {
        if (error_) return 0;
        auto pos = file_.position();
        if (!pos) return fail(step, pos.error());
        return *pos;
    }

    void bytes(std::string_view data, std::string_view step) {
        if (error_) return;
        if (auto written = file_.write_all(data); !written) fail(step, written.error());
    }

    void pad_to_eight() {
        static constexpr char kZeros[8] = {};
        const uint64_t pad = (8 - position("读取 mmap 对齐位置失败") % 8) % 8;
        if (pad != 0) bytes({kZeros, pad}, "写入 mmap 对齐字节失败");
    }

    // Copies records into a bounded buffer, zeroing their padding, and writes every full buffer at once.
    template <class T, class Clean>
    void records(std::span<const T> source, Clean clean, std::string_view step) {
        buffer_.resize(kBatchRecords * sizeof(T));
        T* batch = reinterpret_cast<T*>(buffer_.data());
        for (size_t done = 0; done < source.size() && !error_;) {
            const size_t n = std::min(kBatchRecords, source.size() - done);
            for (size_t i = 0; i < n; ++i) {
                batch[i] = source[done + i];
                clean(batch[i]);
            }
            bytes({buffer_.data(), n * sizeof(T)}, step);
            done += n;
        }
    }

    void seek_to_start(std::string_view step) {
        if (error_) return;
        if (auto sought = file_.seek(0); !sought) fail(step, sought.error());
    }

    void sync_and_close(std::string_view step) {
        if (error_) return;
        if (auto synced = file_.sync(); !synced) fail(step, synced.error());
        if (error_) return;
        if (auto closed = file_.close(); !closed) fail(step, closed.error());
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    uint64_t fail(std::string_view step, const std::string& cause) {
        error_ = json::step_error(step, cause);
        return 0;
    }

    sys::File& file_;
    std::vector<char> buffer_;
    std::optional<std::string> error_;
};

void clean_entry(DiskEntry& e) { std::memset(e.reserved, 0, sizeof e.reserved); }
void clean_path_index(DiskPathIndex& p) { p.reserved = 0; }

std::vector<DiskMapEntry> sorted_dir_map(const FrnMap& dir_by_frn) {
    std::vector<DiskMapEntry> map;
    map.reserve(dir_by_frn.size());
    dir_by_frn.for_each([&](uint64_t frn, uint32_t index) { map.push_back(DiskMapEntry{frn, index, 0}); });
    std::sort(map.begin(), map.end(), [](const DiskMapEntry& a, const DiskMapEntry& b) { return a.frn < b.frn; });
    return map;
}

// Writes everything but the final rename; returns the file length.
Result<uint64_t> write_contents(const MftDatabase& db, sys::File& file) {
    constexpr std::string_view kPosition = "读取 mmap 写入位置失败";
    static constexpr char kEmptyHeader[kIndexHeaderSize] = {};
    IndexWriter out(file);
    MappedIndexHeader h;
    h.magic = magic_word();
    h.version = kIndexVersion;

    out.bytes({kEmptyHeader, kIndexHeaderSize}, "预留 mmap 头部失败");
    h.names_offset = out.position(kPosition);
    out.bytes(bytes_of(db.names), "写入名称 arena 失败");
    h.names_len = db.names.size();
    h.lower_offset = out.position(kPosition);
    out.bytes(bytes_of(db.names_lower), "写入小写 arena 失败");
    h.lower_len = db.names_lower.size();
    out.pad_to_eight();

    h.files_offset = out.position(kPosition);
    out.records(std::span<const DiskEntry>(db.files), clean_entry, "写入文件条目失败");
    h.file_count = db.files.size();
    h.dirs_offset = out.position(kPosition);
    out.records(std::span<const DiskEntry>(db.dirs), clean_entry, "写入目录条目失败");
    h.dir_count = db.dirs.size();

    const std::vector<DiskMapEntry> map = sorted_dir_map(db.dir_by_frn);
    h.map_offset = out.position(kPosition);
    out.bytes(bytes_of(std::span<const DiskMapEntry>(map)), "写入 FRN map 失败");
    h.map_count = map.size();

    h.path_arena_offset = out.position(kPosition);
    out.bytes(bytes_of(db.dir_path_arena), "写入目录路径 arena 失败");
    h.path_arena_len = db.dir_path_arena.size();
    out.pad_to_eight();
    h.path_index_offset = out.position(kPosition);
    out.records(std::span<const DiskPathIndex>(db.dir_path_index), clean_path_index, "写入目录路径索引失败");
    h.path_index_count = db.dir_path_index.size();

    h.total_count = db.total_count();
    h.recorded_file_count = db.file_count();
    h.recorded_dir_count = db.dir_count();
    h.build_secs_bits = std::bit_cast<uint64_t>(db.elapsed_secs());

    const uint64_t length = out.position("读取 mmap 文件长度失败");
    out.seek_to_start("回写 mmap 头部失败");
    out.bytes({reinterpret_cast<const char*>(&h), sizeof h}, "写入 mmap 头部失败");
    out.sync_and_close("同步 mmap 文件失败");
    if (out.error()) return make_error(*out.error());
    return length;
}

// Checks a byte arena: offset + length inside the file.
std::optional<std::string_view> arena_fault(uint64_t offset, uint64_t length, uint64_t file_len) {
    if (offset > UINT64_MAX - length) return kSectionOverflow;
    if (offset + length > file_len) return kSectionOutside;
    return std::nullopt;
}

// Checks a record section: count records of record_size bytes at offset, 8-aligned unless bytes.
std::optional<std::string_view> section_fault(uint64_t offset, uint64_t count, uint64_t record_size, uint64_t file_len) {
    if (count > UINT64_MAX / record_size) return kSectionOverflow;
    const uint64_t size = count * record_size;
    if (offset > UINT64_MAX - size) return kSectionOverflow;
    if (offset + size > file_len || (record_size > 1 && offset % 8 != 0)) return kSectionOutside;
    return std::nullopt;
}

std::optional<std::string_view> header_fault(const MappedIndexHeader& h, uint64_t file_len) {
    if (auto f = arena_fault(h.names_offset, h.names_len, file_len)) return f;
    if (auto f = arena_fault(h.lower_offset, h.lower_len, file_len)) return f;
    if (auto f = section_fault(h.files_offset, h.file_count, sizeof(DiskEntry), file_len)) return f;
    if (auto f = section_fault(h.dirs_offset, h.dir_count, sizeof(DiskEntry), file_len)) return f;
    if (auto f = section_fault(h.map_offset, h.map_count, sizeof(DiskMapEntry), file_len)) return f;
    if (auto f = section_fault(h.path_arena_offset, h.path_arena_len, 1, file_len)) return f;
    if (auto f = section_fault(h.path_index_offset, h.path_index_count, sizeof(DiskPathIndex), file_len)) return f;
    // The writer gives every directory a path; fewer paths would leave directories without one.
    if (h.path_index_count != h.dir_count) return kSectionOutside;
    return std::nullopt;
}

template <class T>
std::span<const T> records_at(std::string_view bytes, uint64_t offset, uint64_t count) {
    return {reinterpret_cast<const T*>(bytes.data() + offset), static_cast<size_t>(count)};
}

// The index of the first record that `bad` refuses. The first loop has no early exit so that it
// vectorises; only a damaged file pays for the second.
template <class T, class Bad>
std::optional<size_t> first_bad(std::span<const T> records, Bad bad) {
    bool any = false;
    for (const T& record : records) any |= bad(record);
    if (!any) return std::nullopt;
    for (size_t i = 0; i < records.size(); ++i)
        if (bad(records[i])) return i;
    return std::nullopt;
}

Error damaged(const std::string& what, size_t index, std::string_view problem) {
    return make_error("mmap 索引结构损坏: " + what + " " + std::to_string(index) + ": " + std::string(problem));
}

// Checks what the search dereferences without asking: entry name ranges, map targets and path spans.
Result<void> check_structure(const FlatView& view, std::span<const DiskMapEntry> dir_map) {
    const uint64_t names = view.names.size(), lower = view.names_lower.size();
    auto bad_entry = [&](const DiskEntry& e) {
        return uint64_t{e.name_offset} + e.name_len > names || uint64_t{e.lower_offset} + e.lower_len > lower;
    };
    for (const auto& [what, entries] : {std::pair{"file entry", view.files}, std::pair{"directory entry", view.dirs}}) {
        if (auto i = first_bad(entries, bad_entry)) return damaged(what, *i, "name outside its arena");
    }
    const uint64_t dirs = view.dirs.size();
    if (auto i = first_bad(dir_map, [&](const DiskMapEntry& m) { return m.dir_index >= dirs; }))
        return damaged("directory map record", *i, "no such directory");
    const uint64_t paths = view.dir_path_arena.size();
    if (auto i = first_bad(view.dir_path_index, [&](const DiskPathIndex& p) { return uint64_t{p.offset} + p.length > paths; }))
        return damaged("directory path", *i, "outside the path arena");
    return {};
}

// The sections of a file whose header passed header_fault.
FlatView flat_view_of(std::string_view bytes, const MappedIndexHeader& h) {
    FlatView view;
    view.names = bytes.substr(h.names_offset, h.names_len);
    view.names_lower = bytes.substr(h.lower_offset, h.lower_len);
    view.files = records_at<DiskEntry>(bytes, h.files_offset, h.file_count);
    view.dirs = records_at<DiskEntry>(bytes, h.dirs_offset, h.dir_count);
    view.dir_path_arena = bytes.substr(h.path_arena_offset, h.path_arena_len);
    view.dir_path_index = records_at<DiskPathIndex>(bytes, h.path_index_offset, h.path_index_count);
    return view;
}

struct CheckedFile {
    MappedIndexHeader header;
    FlatView view;
    std::span<const DiskMapEntry> dir_map;
};

Result<CheckedFile> check_file(std::string_view bytes) {
    if (bytes.size() < kIndexHeaderSize) return make_error("mmap 索引头部不完整");
    // Records are read in place: aligned sections need an aligned start, which every mapping has.
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(DiskEntry) != 0) return make_error(std::string(kSectionOutside));
    CheckedFile file;
    MappedIndexHeader& h = file.header;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.magic != magic_word() || h.version != kIndexVersion) return make_error("mmap 索引格式不兼容");
    if (auto fault = header_fault(h, bytes.size())) return make_error(std::string(*fault));
    file.view = flat_view_of(bytes, h);
    file.dir_map = records_at<DiskMapEntry>(bytes, h.map_offset, h.map_count);
    if (auto sound = check_structure(file.view, file.dir_map); !sound) return std::move(sound).take_error();
    return file;
}

// Where the page reads land, so that the compiler cannot drop them. Atomic: opens run on many threads.
std::atomic<uint8_t> g_touched_pages{0};

// Reads one byte of every page and the last byte, so that the first search does not fault them in.
void touch_pages(std::string_view bytes) {
    uint8_t sum = 0;
    for (uint64_t offset = 0; offset < bytes.size(); offset += kPageSize) sum ^= static_cast<uint8_t>(bytes[offset]);
    if (!bytes.empty()) sum ^= static_cast<uint8_t>(bytes.back());
    g_touched_pages.store(sum, std::memory_order_relaxed);
}

}  // namespace

namespace mmap_index {

std::string temp_path(const std::string& path, uint32_t pid) {
    const size_t name_start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t dot = path.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > name_start;
    return (has_extension ? path.substr(0, dot) : path) + ".mmap." + std::to_string(pid) + std::string(kTmpSuffix);
}

Result<uint64_t> write(const MftDatabase& db, const std::string& path) {
    const std::string parent = sys::parent_path(path);
    if (!parent.empty()) {
        if (auto created = sys::create_directories(parent); !created) return step_failed("创建 mmap 目录失败", created.error());
    }
    const std::string temp = temp_path(path, sys::current_process_id());
    auto file = sys::File::create(temp);
    if (!file) return step_failed("创建 mmap 临时文件失败", file.error());
    auto length = write_contents(db, *file);
    if (!length) return length;
    if (auto renamed = sys::publish_rename(temp, path); !renamed) return step_failed("提交 mmap 文件失败", renamed.error());
    return length;
}

Result<void> validate(std::string_view bytes) {
    auto checked = check_file(bytes);
    if (!checked) return std::move(checked).take_error();
    return {};
}

}  // namespace mmap_index

MappedDatabase::MappedDatabase(MappedIndexHeader header, sys::MappedFile map, FlatView view,
                               std::span<const DiskMapEntry> dir_map, double elapsed_secs)
    : header_(header), map_(std::move(map)), view_(view), dir_map_(dir_map), elapsed_secs_(elapsed_secs) {}

Result<std::shared_ptr<const MappedDatabase>> MappedDatabase::open(const std::string& path) {
    const auto started = Clock::now();
    auto map = MappedDatabase::map(path);
    if (!map) return std::move(map).take_error();
    return from_mapping(std::move(*map), started);
}

Result<sys::MappedFile> MappedDatabase::map(const std::string& path) {
    auto file = sys::File::open_read(path);
    if (!file) return step_failed("打开 mmap 索引失败", file.error());
    auto map = sys::MappedFile::map(*file);
    if (!map) return step_failed("映射索引失败", map.error());
    return std::move(*map);
}

Result<std::shared_ptr<const MappedDatabase>> MappedDatabase::from_mapping(sys::MappedFile map, Clock::time_point started) {
    auto checked = check_file(map.bytes());
    if (!checked) return std::move(checked).take_error();
    touch_pages(map.bytes());
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    return std::shared_ptr<const MappedDatabase>(
        new MappedDatabase(checked->header, std::move(map), checked->view, checked->dir_map, elapsed));
}

CompactEntry MappedDatabase::file_entry(uint64_t index) const {
    if (index >= view_.files.size()) throw InvariantError("internal error: file index out of range");
    return view_.files[index];
}

CompactEntry MappedDatabase::dir_entry(uint64_t index) const {
    if (index >= view_.dirs.size()) throw InvariantError("internal error: directory index out of range");
    return view_.dirs[index];
}

std::optional<uint32_t> MappedDatabase::dir_index_by_frn(uint64_t frn) const {
    auto it = std::lower_bound(dir_map_.begin(), dir_map_.end(), frn,
                               [](const DiskMapEntry& e, uint64_t key) { return e.frn < key; });
    if (it == dir_map_.end() || it->frn != frn) return std::nullopt;
    return it->dir_index;
}

std::string_view MappedDatabase::name(const CompactEntry& entry) const {
    return checked_slice(view_.names, entry.name_offset, entry.name_len, "name");
}

std::string_view MappedDatabase::name_lower(const CompactEntry& entry) const {
    return checked_slice(view_.names_lower, entry.lower_offset, entry.lower_len, "lower-case name");
}

std::string_view MappedDatabase::dir_path_lower_at(uint32_t dir_index) const {
    if (dir_index >= view_.dir_path_index.size()) throw InvariantError("internal error: directory path index out of range");
    const DirPathSpan& span = view_.dir_path_index[dir_index];
    return checked_slice(view_.dir_path_arena, span.offset, span.length, "directory path");
}

}  // namespace norvex
