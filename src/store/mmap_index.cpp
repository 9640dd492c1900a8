/*
 * Writes index data files from a database and opens them again as read-only views over a mapping.
 * The two section sources, one for a built database and one for any searchable database, offer the
 * same methods to write_index_file, each writing one section and returning its length or record
 * count. The streaming source carries lengths, counts and the directory map from pass to pass, so
 * its passes have to run in the order of the sections in the file. Opening goes from mapping
 * through the header checks and structure checks to a MappedDatabase, whose spans point into the
 * mapping it owns.
 */
#include "store/mmap_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/json.hpp"
#include "store/mmap_layout.hpp"
#include "sys/json_file.hpp"
#include "store/store_files.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex {

namespace {

using mmap_index::IndexWriter;
using mmap_index::kBatchRecords;
using mmap_index::LayoutSteps;
using mmap_index::magic_word;
using mmap_index::RecordedCounts;

// The stride of touch_pages. Where the system's pages are larger, a step of 4096 bytes still lands
// in each of them.
constexpr uint64_t kPageSize = 4096;

constexpr std::string_view kSectionOverflow = "mmap section 溢出";
constexpr std::string_view kSectionOutside = "mmap section 越界或未对齐";

Error step_failed(std::string_view step, const std::string& cause) { return make_error(json::step_error(step, cause)); }

// The view borrows the vector's storage and holds only while the vector is neither changed nor
// destroyed.
std::string_view bytes_of(const std::vector<char>& bytes) { return {bytes.data(), bytes.size()}; }

// The bytes in memory are the bytes in the file, so the struct layout is the file format: changing
// a Disk record's fields changes what older files mean.
template <class T>
std::string_view bytes_of(std::span<const T> records) {
    return {reinterpret_cast<const char*>(records.data()), records.size_bytes()};
}

// Zeroes the reserved bytes before an entry is written, so that the file does not carry whatever a
// database in memory holds there.
void clean_entry(DiskEntry& e) { std::memset(e.reserved, 0, sizeof e.reserved); }
void clean_path_index(DiskPathIndex& p) { p.reserved = 0; }

// Lists the directory map by ascending record number, the order dir_index_by_frn needs for its
// binary search. The order in which for_each visits does not matter, since the sort follows.
std::vector<DiskMapEntry> sorted_dir_map(const FrnMap& dir_by_frn) {
    std::vector<DiskMapEntry> map;
    map.reserve(dir_by_frn.size());
    dir_by_frn.for_each([&](uint64_t frn, uint32_t index) { map.push_back(DiskMapEntry{frn, index, 0}); });
    std::sort(map.begin(), map.end(), [](const DiskMapEntry& a, const DiskMapEntry& b) { return a.frn < b.frn; });
    return map;
}

// The sections of a built database, each copied from its arrays as they are.
struct BuiltSections {
    const MftDatabase& db;

    // The value returned is the section's size, also after a failed write; such a failure shows in
    // the writer's error() instead. The other methods of this struct do the same.
    Result<uint64_t> names(IndexWriter& out) const {
        out.bytes(bytes_of(db.names), "写入名称 arena 失败");
        return db.names.size();
    }
    Result<uint64_t> lower_names(IndexWriter& out) const {
        out.bytes(bytes_of(db.names_lower), "写入小写 arena 失败");
        return db.names_lower.size();
    }
    Result<uint64_t> files(IndexWriter& out) const {
        out.records(std::span<const DiskEntry>(db.files), clean_entry, "写入文件条目失败");
        return db.files.size();
    }
    Result<uint64_t> dirs(IndexWriter& out) const {
        out.records(std::span<const DiskEntry>(db.dirs), clean_entry, "写入目录条目失败");
        return db.dirs.size();
    }
    Result<uint64_t> dir_map(IndexWriter& out) const {
        // A sorted copy is written, because the map in memory has no order a binary search could
        // use.
        const std::vector<DiskMapEntry> map = sorted_dir_map(db.dir_by_frn);
        out.bytes(bytes_of(std::span<const DiskMapEntry>(map)), "写入 FRN map 失败");
        return map.size();
    }
    Result<uint64_t> path_arena(IndexWriter& out) const {
        out.bytes(bytes_of(db.dir_path_arena), "写入目录路径 arena 失败");
        return db.dir_path_arena.size();
    }
    Result<uint64_t> path_index(IndexWriter& out) const {
        out.records(std::span<const DiskPathIndex>(db.dir_path_index), clean_path_index, "写入目录路径索引失败");
        return db.dir_path_index.size();
    }
    // These totals come from the database itself and go into header fields of their own, apart
    // from the section counts that say how many records the file holds.
    RecordedCounts recorded_counts() const { return {db.total_count(), db.file_count(), db.dir_count()}; }
    double build_secs() const { return db.elapsed_secs(); }
};

constexpr std::string_view kPosition = "读取 mmap 写入位置失败";
// The texts are matched by position: the reserved header, seven section positions from names to
// path index, the file length, then rewriting, writing and syncing the header. Here the seven
// positions share one text; kStreamedLayoutSteps names each.
constexpr LayoutSteps kBuiltLayoutSteps{"预留 mmap 头部失败", kPosition, kPosition, kPosition, kPosition, kPosition,
                                        kPosition, kPosition, "读取 mmap 文件长度失败", "回写 mmap 头部失败",
                                        "写入 mmap 头部失败", "同步 mmap 文件失败"};

// The size at which the streamed text buffer is written out, 1 MiB or 1048576 bytes.
constexpr size_t kStreamBuffer = size_t{1} << 20;
// Offsets in the file have 32 bits. In an arena shorter than this limit, every text starts at an
// offset that fits them.
constexpr uint64_t kArenaLimit = uint64_t{1} << 32;

// Clamps instead of wrapping: 4294967296 gives 4294967295, not 0. The streaming passes refuse
// arenas of 4 GiB or more before they write offsets into them, so a clamped value does not end up
// in a finished file.
uint32_t saturating_offset(uint64_t sum) { return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX)); }

// Bytes gathered into a buffer of a fixed size and written whenever the next piece would not fit, with
// the running length of what went through.
class StreamedSection {
public:
    // The buffer is borrowed and emptied here. Only one section may use it at a time, and the
    // previous one must have been flushed, or its last bytes are lost.
    StreamedSection(IndexWriter& out, std::string& buffer, std::string_view step)
        : out_(out), buffer_(buffer), step_(step) {
        buffer_.clear();
    }

    // False once the length passes what 64 bits count.
    bool append(std::string_view bytes) {
        // Compares against the room left, as the sum itself could wrap. A refused piece changes
        // neither the length nor the buffer.
        if (bytes.size() > UINT64_MAX - length_) return false;
        length_ += bytes.size();
        // Pending bytes go out before the new piece, which keeps the order. With 1000000 bytes
        // waiting, a piece of 100000 would pass 1048576, so the 1000000 are written and the buffer
        // then holds 100000.
        if (buffer_.size() + bytes.size() > kStreamBuffer) flush();
        // A piece as large as the buffer is written directly. Nothing is pending by now: any
        // waiting byte would have made the sum above exceed the limit.
        if (bytes.size() >= kStreamBuffer) out_.bytes(bytes, step_);
        else buffer_.append(bytes);
        return true;
    }

    // Has to be called after the last append, since no destructor writes the remainder.
    void flush() {
        if (!buffer_.empty()) out_.bytes(buffer_, step_);
        buffer_.clear();
    }

    // Counts the bytes accepted, including those still in the buffer and those whose write failed.
    uint64_t length() const { return length_; }

private:
    IndexWriter& out_;
    std::string& buffer_;
    // A view, so the text behind it must outlive the section; the callers in this file pass
    // literals.
    std::string_view step_;
    uint64_t length_ = 0;
};

// Records gathered kBatchRecords at a time.
template <class T>
class StreamedRecords {
public:
    // The room for a full batch is taken once, so push does not reallocate.
    StreamedRecords(IndexWriter& out, std::string_view step) : out_(out), step_(step) { batch_.reserve(kBatchRecords); }

    void push(const T& record) {
        batch_.push_back(record);
        ++count_;
        // Emptying at exactly kBatchRecords keeps the memory bounded however many records pass.
        // The last, partial batch waits for the caller's own flush.
        if (batch_.size() == kBatchRecords) flush();
    }

    void flush() {
        if (!batch_.empty()) out_.bytes(bytes_of(std::span<const T>(batch_)), step_);
        batch_.clear();
    }

    // Counts the records pushed, written or not.
    uint64_t count() const { return count_; }

private:
    IndexWriter& out_;
    std::string_view step_;
    std::vector<T> batch_;
    uint64_t count_ = 0;
};

// The live entries of a database in index order: every pass of the streaming writer walks them the same
// way, so all passes see the same entries.
struct LiveEntries {
    // Borrowed: the database must outlive the walk and must not change between passes, or lengths,
    // offsets and counts taken in different passes would no longer agree.
    const SearchDatabase& db;

    template <class Visit>
    void dirs(Visit&& visit) const {
        // The index handed to visit is the one in the source database, gaps included. With
        // directory 1 of three deleted, visit sees 0 and 2, while their records take positions 0
        // and 1 in the file. The source index is what dir_path_lower_at needs.
        for (uint64_t i = 0, n = db.dir_len(); i < n; ++i) {
            const CompactEntry e = db.dir_entry(i);
            if (!db.entry_is_deleted(e)) visit(i, e);
        }
    }

    template <class Visit>
    void files(Visit&& visit) const {
        for (uint64_t i = 0, n = db.file_len(); i < n; ++i) {
            const CompactEntry e = db.file_entry(i);
            if (!db.entry_is_deleted(e)) visit(i, e);
        }
    }
};

// One arena (names or lower-case names) streamed: the directories' texts, then the files', each half
// through the buffer and under its own step text.
struct ArenaSteps {
    // These texts are views used only during the call to stream_arena.
    std::string_view dirs;
    std::string_view files;
    std::string_view total_overflow;
};

struct ArenaLength {
    // Also the offset at which the files' texts begin, as the directories' texts come first.
    uint64_t dirs;
    uint64_t total;
};

// Writes both halves of an arena and returns where the second begins and where it ends: 300 bytes
// of directory texts and 700 of file texts give {300, 1000}. Each half has a section of its own,
// so its length starts at zero and its failures carry its own text.
template <class Text>
Result<ArenaLength> stream_arena(const LiveEntries& live, IndexWriter& out, std::string& buffer, Text text,
                                 const ArenaSteps& steps) {
    uint64_t halves[2] = {0, 0};
    const std::string_view half_steps[2] = {steps.dirs, steps.files};
    for (int half = 0; half < 2; ++half) {
        StreamedSection section(out, buffer, half_steps[half]);
        bool fits = true;
        // Once a piece does not fit, fits stays false and nothing more is appended; the walk
        // merely runs to its end, since visit cannot stop it.
        auto visit = [&](uint64_t, const CompactEntry& e) { fits = fits && section.append(text(e)); };
        if (half == 0) live.dirs(visit);
        else live.files(visit);
        section.flush();
        // The writer's error is looked at only after the flush, which may be the write that fails.
        // It goes before the overflow, so a failed write keeps its own message.
        if (out.error()) return make_error(*out.error());
        if (!fits) return make_error(std::string(half_steps[half]) + ": 长度溢出");
        halves[half] = section.length();
    }
    if (halves[0] > UINT64_MAX - halves[1]) return make_error(std::string(steps.total_overflow));
    return ArenaLength{halves[0], halves[0] + halves[1]};
}

// The entry as written: running offsets into the arenas, the view's lengths, no flags.
DiskEntry written_entry(const CompactEntry& e, uint64_t name_at, uint64_t lower_at) {
    DiskEntry d;
    d.frn = e.frn;
    d.parent_frn = e.parent_frn;
    // The offsets are the caller's running sums, not those of the source, which may leave gaps for
    // deleted entries. The sums hold only if the text streamed for an entry is exactly name_len
    // bytes, and lower_len bytes for the lower-case one.
    d.name_offset = saturating_offset(name_at);
    d.lower_offset = saturating_offset(lower_at);
    d.name_len = e.name_len;
    d.lower_len = e.lower_len;
    return d;
}

// The sections of any database's live entries, streamed through bounded buffers pass by pass: the
// arenas hold the directories' texts before the files', and every offset is recounted.
class StreamedSections {
public:
    // Keeps a reference to the database, which must outlive this object. One object serves one
    // file, because the directory map is appended to and not reset.
    explicit StreamedSections(const SearchDatabase& db) : db_(db), live_{db} { buffer_.reserve(kStreamBuffer); }

    Result<uint64_t> names(IndexWriter& out) {
        auto length = stream_arena(live_, out, buffer_, [&](const CompactEntry& e) { return db_.name(e); },
                                   {"写入 compact 目录名称失败", "写入 compact 文件名称失败", "compact 名称 arena 长度溢出"});
        if (!length) return std::move(length).take_error();
        // Kept for two later passes: lower_names checks the total, and files starts its offsets at
        // the end of the directories' half.
        names_ = *length;
        return names_.total;
    }

    Result<uint64_t> lower_names(IndexWriter& out) {
        auto length = stream_arena(live_, out, buffer_, [&](const CompactEntry& e) { return db_.name_lower(e); },
                                   {"写入 compact 目录小写名称失败", "写入 compact 文件小写名称失败",
                                    "compact 小写名称 arena 长度溢出"});
        if (!length) return std::move(length).take_error();
        lower_ = *length;
        // Both arenas are measured by now and no entry is written yet, so the offsets of the files
        // and dirs passes fit 32 bits. This needs names to have run before.
        if (names_.total >= kArenaLimit || lower_.total >= kArenaLimit) return make_error("compact 名称 arena 超过 4GiB");
        return lower_.total;
    }

    Result<uint64_t> files(IndexWriter& out) {
        StreamedRecords<DiskEntry> files(out, "写入 compact 文件条目失败");
        // File texts follow the directory texts. With 300 bytes of directory names, the first
        // file's name is at 300, and if it takes 8 bytes, the next is at 308.
        uint64_t name_at = names_.dirs, lower_at = lower_.dirs;
        live_.files([&](uint64_t, const CompactEntry& e) {
            files.push(written_entry(e, name_at, lower_at));
            name_at += e.name_len;
            lower_at += e.lower_len;
        });
        files.flush();
        file_count_ = files.count();
        return file_count_;
    }

    // Also numbers the directories for the map, which is sorted by record number here.
    Result<uint64_t> dirs(IndexWriter& out) {
        StreamedRecords<DiskEntry> dirs(out, "写入 compact 目录条目失败");
        uint64_t name_at = 0, lower_at = 0;
        live_.dirs([&](uint64_t, const CompactEntry& e) {
            // The directory number stays 0 until all live directories are listed and is filled in
            // below.
            map_.push_back(DiskMapEntry{e.frn, 0, 0});
            dirs.push(written_entry(e, name_at, lower_at));
            name_at += e.name_len;
            lower_at += e.lower_len;
        });
        dirs.flush();
        dir_count_ = dirs.count();
        // A write error is left to the writer, which holds it; the count returned then has no
        // further use. The later passes return early in the same way.
        if (out.error()) return dir_count_;
        // Exactly 2^32 directories still pass, as the last one has number 4294967295.
        if (map_.size() > kArenaLimit) return make_error("compact 目录索引超过 u32 上限");
        // Numbering has to come before the sort, while the list is still in written order. Record
        // numbers 50, 7, 30 become {50,0}, {7,1}, {30,2}, and sorted {7,1}, {30,2}, {50,0}: each
        // number still points at its entry in the directory section.
        for (size_t k = 0; k < map_.size(); ++k) map_[k].dir_index = static_cast<uint32_t>(k);
        std::sort(map_.begin(), map_.end(), [](const DiskMapEntry& a, const DiskMapEntry& b) { return a.frn < b.frn; });
        return dir_count_;
    }

    // Also checks that every directory path fits its 16-bit length, before the path arena starts.
    Result<uint64_t> dir_map(IndexWriter& out) {
        // Writes the map that dirs filled and sorted, so dirs must have run before.
        out.bytes(bytes_of(std::span<const DiskMapEntry>(map_)), "写入 compact FRN map 失败");
        if (out.error()) return map_.size();
        bool paths_fit = true;
        live_.dirs([&](uint64_t i, const CompactEntry&) {
            // The limit is 65535 bytes. path_index relies on this check when it narrows the length
            // to 16 bits.
            paths_fit = paths_fit && db_.dir_path_lower_at(static_cast<uint32_t>(i)).size() <= UINT16_MAX;
        });
        if (!paths_fit) return make_error("compact 目录路径超过 u16 长度上限");
        return map_.size();
    }

    Result<uint64_t> path_arena(IndexWriter& out) {
        constexpr std::string_view kPathStep = "写入 compact 路径 arena 失败";
        StreamedSection paths(out, buffer_, kPathStep);
        bool fits = true;
        live_.dirs([&](uint64_t i, const CompactEntry&) {
            // The paths are streamed in the live order of the directories, with no separator;
            // path_index walks the same way to find each one again.
            fits = fits && paths.append(db_.dir_path_lower_at(static_cast<uint32_t>(i)));
        });
        paths.flush();
        if (out.error()) return paths.length();
        if (!fits) return make_error(std::string(kPathStep) + ": 长度溢出");
        // Checked before path_index stores 32-bit offsets into this arena.
        if (paths.length() >= kArenaLimit) return make_error("compact 路径 arena 超过 4GiB");
        return paths.length();
    }

    Result<uint64_t> path_index(IndexWriter& out) {
        StreamedRecords<DiskPathIndex> index(out, "写入 compact 路径索引失败");
        // The offset is counted again and not remembered: paths of 5, 12 and 3 bytes get the
        // offsets 0, 5 and 17, just where path_arena put them.
        uint64_t at = 0;
        live_.dirs([&](uint64_t i, const CompactEntry&) {
            const uint64_t length = db_.dir_path_lower_at(static_cast<uint32_t>(i)).size();
            index.push(DiskPathIndex{saturating_offset(at), static_cast<uint16_t>(length), 0});
            at += length;
        });
        index.flush();
        if (out.error()) return index.count();
        // The reader finds a directory's path by the directory's number, so both sections need
        // equally many records. header_fault refuses a file where they differ.
        if (index.count() != dir_count_) return make_error("compact 目录与路径索引计数不一致");
        return index.count();
    }

    // Only live entries count: 10 files and 3 directories give 13 in total. The numbers are right
    // only once the files and dirs passes have run.
    RecordedCounts recorded_counts() const { return {file_count_ + dir_count_, file_count_, dir_count_}; }
    double build_secs() const { return db_.elapsed_secs(); }

private:
    const SearchDatabase& db_;
    const LiveEntries live_;
    // One buffer shared by the names, lower-case names and path passes, which use it one after
    // another.
    std::string buffer_;
    ArenaLength names_{};
    ArenaLength lower_{};
    uint64_t file_count_ = 0;
    uint64_t dir_count_ = 0;
    // One record for each live directory, filled by dirs. Unlike the texts, it is held in memory
    // as a whole, because it has to be sorted.
    std::vector<DiskMapEntry> map_;
};

constexpr LayoutSteps kStreamedLayoutSteps{
    "预留 compact mmap 头部失败", "读取 compact 名称写入位置失败", "读取 compact 小写名称写入位置失败",
    "读取 compact 文件条目写入位置失败", "读取 compact 目录条目写入位置失败", "读取 compact FRN map 写入位置失败",
    "读取 compact 路径写入位置失败", "读取 compact 路径索引写入位置失败", "读取 compact mmap 长度失败",
    "回写 compact mmap 头部失败", "写入 compact mmap 头部失败", "同步 compact mmap 失败"};

// Checks a byte arena: offset + length inside the file.
std::optional<std::string_view> arena_fault(uint64_t offset, uint64_t length, uint64_t file_len) {
    // The subtraction cannot wrap, while the sum could wrap to a small number and pass the next
    // test. In a file of 100 bytes, offset 90 with length 10 is accepted and length 11 refused.
    if (offset > UINT64_MAX - length) return kSectionOverflow;
    if (offset + length > file_len) return kSectionOutside;
    return std::nullopt;
}

// Checks a record section: count records of record_size bytes at offset, 8-aligned unless bytes.
std::optional<std::string_view> section_fault(uint64_t offset, uint64_t count, uint64_t record_size, uint64_t file_len) {
    // Guards the product the same way, so record_size must not be zero. An empty section still
    // needs an offset that is aligned and not past the end of the file.
    if (count > UINT64_MAX / record_size) return kSectionOverflow;
    const uint64_t size = count * record_size;
    if (offset > UINT64_MAX - size) return kSectionOverflow;
    if (offset + size > file_len || (record_size > 1 && offset % 8 != 0)) return kSectionOutside;
    return std::nullopt;
}

// Returns the first fault found, or nothing. Every section must pass before flat_view_of turns the
// offsets into pointers.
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

// Copies nothing: the span points into the bytes and is valid only as long as they are. Range and
// alignment must have been checked, as by section_fault.
template <class T>
std::span<const T> records_at(std::string_view bytes, uint64_t offset, uint64_t count) {
    return {reinterpret_cast<const T*>(bytes.data() + offset), static_cast<size_t>(count)};
}

// The index of the first record that `bad` refuses. The first loop has no early exit so that it
// vectorises; only a damaged file pays for the second.
template <class T, class Bad>
std::optional<size_t> first_bad(std::span<const T> records, Bad bad) {
    bool any = false;
    // The |= calls bad for every record, so bad must accept any record without reading through its
    // values.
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
    // Only the lengths of the arenas are used here; their texts are not read.
    const uint64_t names = view.names.size(), lower = view.names_lower.size();
    auto bad_entry = [&](const DiskEntry& e) {
        // The sums are made in 64 bits. In 32 bits an offset of 4294967290 with a length of 10
        // would wrap to 4 and look valid.
        return uint64_t{e.name_offset} + e.name_len > names || uint64_t{e.lower_offset} + e.lower_len > lower;
    };
    for (const auto& [what, entries] : {std::pair{"file entry", view.files}, std::pair{"directory entry", view.dirs}}) {
        if (auto i = first_bad(entries, bad_entry)) return damaged(what, *i, "name outside its arena");
    }
    const uint64_t dirs = view.dirs.size();
    // Targets have to be below the directory count, so with no directories any map record is
    // refused.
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
    // substr clips a length that runs past the end and throws for an offset beyond it; the header
    // checks have ruled out both.
    view.names = bytes.substr(h.names_offset, h.names_len);
    view.names_lower = bytes.substr(h.lower_offset, h.lower_len);
    view.files = records_at<DiskEntry>(bytes, h.files_offset, h.file_count);
    view.dirs = records_at<DiskEntry>(bytes, h.dirs_offset, h.dir_count);
    view.dir_path_arena = bytes.substr(h.path_arena_offset, h.path_arena_len);
    view.dir_path_index = records_at<DiskPathIndex>(bytes, h.path_index_offset, h.path_index_count);
    return view;
}

// The header is a copy, but the view and the map point into the bytes checked, so this must not be
// used after they are gone.
struct CheckedFile {
    MappedIndexHeader header;
    FlatView view;
    std::span<const DiskMapEntry> dir_map;
};

Result<CheckedFile> check_file(std::string_view bytes) {
    // Comes first, since the header is copied out of these bytes below.
    if (bytes.size() < kIndexHeaderSize) return make_error("mmap 索引头部不完整");
    // Records are read in place: aligned sections need an aligned start, which every mapping has.
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(DiskEntry) != 0) return make_error(std::string(kSectionOutside));
    CheckedFile file;
    MappedIndexHeader& h = file.header;
    std::memcpy(&h, bytes.data(), sizeof h);
    // Magic and version are tested before any offset, because the fields of another format would
    // mean something else. The section bounds come next, and only then are records read.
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
    // A file of 5000 bytes is read at offsets 0 and 4096, then at its last byte, 4999.
    for (uint64_t offset = 0; offset < bytes.size(); offset += kPageSize) sum ^= static_cast<uint8_t>(bytes[offset]);
    if (!bytes.empty()) sum ^= static_cast<uint8_t>(bytes.back());
    // Relaxed order is enough: the value has no meaning and no other data depends on it.
    g_touched_pages.store(sum, std::memory_order_relaxed);
}

}  // namespace

namespace mmap_index {

std::string temp_path(const std::string& path, uint32_t pid) {
    // A dot counts as an extension only inside the name and not at its start. For process 42,
    // "data/index.bin" becomes "data/index.mmap.42" plus kTmpSuffix, while ".index" and
    // "a.b/index" keep their whole text before ".mmap.42".
    const size_t name_start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t dot = path.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > name_start;
    // The temporary file sits beside its target, so publishing is a rename within one directory.
    // The process id keeps two processes apart; two writers of one path within a process get the
    // same name and must be serialised by their caller.
    return (has_extension ? path.substr(0, dot) : path) + ".mmap." + std::to_string(pid) + std::string(kTmpSuffix);
}

Result<sys::File> create_temp_file(const std::string& path, const FileSteps& steps) {
    const std::string parent = sys::parent_path(path);
    // A bare file name has no parent part, and then there is no directory to create.
    if (!parent.empty()) {
        if (auto created = sys::create_directories(parent); !created) return step_failed(steps.create_dir, created.error());
    }
    auto file = sys::File::create(temp_path(path, sys::current_process_id()));
    if (!file) return step_failed(steps.create_temp, file.error());
    return std::move(*file);
}

MappedIndexHeader planned_header(const SectionSizes& sizes, const RecordedCounts& counts, double build_secs) {
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
    const auto aligned = [](uint64_t at) { return (at + 7) / 8 * 8; };
    MappedIndexHeader h;
    h.magic = magic_word();
    h.version = kIndexVersion;
    h.names_offset = kIndexHeaderSize;
    h.names_len = sizes.names_len;
    // The arenas follow each other without a gap, since bytes need no alignment.
    h.lower_offset = h.names_offset + h.names_len;
    h.lower_len = sizes.lower_len;
    h.files_offset = aligned(h.lower_offset + h.lower_len);
    h.file_count = sizes.file_count;
    // Not rounded again: the files start at a multiple of 8, and the offset stays one as long as
    // the size of a DiskEntry is a multiple of 8 too. The same holds for the map; section_fault
    // checks both on opening.
    h.dirs_offset = h.files_offset + h.file_count * sizeof(DiskEntry);
    h.dir_count = sizes.dir_count;
    h.map_offset = h.dirs_offset + h.dir_count * sizeof(DiskEntry);
    h.map_count = sizes.map_count;
    h.path_arena_offset = h.map_offset + h.map_count * sizeof(DiskMapEntry);
    h.path_arena_len = sizes.path_arena_len;
    // The path arena can end at any byte, so the records after it are aligned anew.
    h.path_index_offset = aligned(h.path_arena_offset + h.path_arena_len);
    h.path_index_count = sizes.path_index_count;
    h.total_count = counts.total;
    h.recorded_file_count = counts.files;
    h.recorded_dir_count = counts.dirs;
    // Stores the exact bit pattern of the double in an integer field, so no precision is lost.
    h.build_secs_bits = std::bit_cast<uint64_t>(build_secs);
    return h;
}

Result<void> publish_temp_file(const std::string& path, const FileSteps& steps) {
    // The temporary name is worked out again and not passed in, so this must run in the process
    // that created the file and be given the same path.
    if (auto renamed = sys::publish_rename(temp_path(path, sys::current_process_id()), path); !renamed)
        return step_failed(steps.publish, renamed.error());
    return {};
}

Result<uint64_t> write(const MftDatabase& db, const std::string& path) {
    BuiltSections sections{db};
    auto written = write_index_file(path, sections, {"创建 mmap 目录失败", "创建 mmap 临时文件失败", "提交 mmap 文件失败"},
                                    kBuiltLayoutSteps);
    if (!written) return std::move(written).take_error();
    return written->length;
}

Result<uint64_t> write_streaming(const SearchDatabase& db, const std::string& path) {
    // A named object, because its methods change it: each pass leaves the next one what it needs.
    StreamedSections sections(db);
    auto written = write_index_file(path, sections,
                                    {"创建 compact mmap 目录失败", "创建 compact mmap 临时文件失败", "提交 compact mmap 文件失败"},
                                    kStreamedLayoutSteps);
    if (!written) return std::move(written).take_error();
    return written->length;
}

Result<void> validate(std::string_view bytes) {
    // Runs the checks of opening without keeping the view or touching the pages. The bytes must
    // start at an address aligned for DiskEntry, or they are refused like a misaligned section.
    auto checked = check_file(bytes);
    if (!checked) return std::move(checked).take_error();
    return {};
}

}  // namespace mmap_index

// The spans given must point into the mapping given, which this object then owns, so they stay
// valid for as long as it lives.
MappedDatabase::MappedDatabase(MappedIndexHeader header, sys::MappedFile map, FlatView view,
                               std::span<const DiskMapEntry> dir_map, double elapsed_secs)
    : header_(header), map_(std::move(map)), view_(view), dir_map_(dir_map), elapsed_secs_(elapsed_secs) {}

Result<std::shared_ptr<const MappedDatabase>> MappedDatabase::open(const std::string& path) {
    // Taken before the file is opened, so the elapsed time covers opening, mapping, checking and
    // touching the pages.
    const auto started = Clock::now();
    auto map = MappedDatabase::map(path);
    if (!map) return std::move(map).take_error();
    return from_mapping(std::move(*map), started);
}

Result<sys::MappedFile> MappedDatabase::map(const std::string& path) {
    auto file = sys::File::open_read(path);
    if (!file) return step_failed("打开 mmap 索引失败", file.error());
    // The file object is closed on return; the mapping does not depend on it.
    auto map = sys::MappedFile::map(*file);
    if (!map) return step_failed("映射索引失败", map.error());
    return std::move(*map);
}

Result<std::shared_ptr<const MappedDatabase>> MappedDatabase::from_mapping(sys::MappedFile map, Clock::time_point started) {
    // The view and map made here point into the mapping that is moved into the database below, so
    // a move of a MappedFile has to leave its bytes at the same address.
    auto checked = check_file(map.bytes());
    if (!checked) return std::move(checked).take_error();
    // The checks have read the records but not the texts of the arenas, so those pages would
    // otherwise be first read by a search.
    touch_pages(map.bytes());
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    return std::shared_ptr<const MappedDatabase>(
        new MappedDatabase(checked->header, std::move(map), checked->view, checked->dir_map, elapsed));
}

std::shared_ptr<MftDatabase> MappedDatabase::to_mft_database(CopyRoom room) const {
    auto db = std::make_shared<MftDatabase>();
    // Reserving before assigning leaves spare capacity, since assign does not give it back. With
    // 1000 files and room for 50 entries, 50 files can be appended without moving the array. The
    // directories get the same room, and both name arenas get room.name_bytes.
    db->files.reserve(view_.files.size() + room.entries);
    db->files.assign(view_.files.begin(), view_.files.end());
    db->dirs.reserve(view_.dirs.size() + room.entries);
    db->dirs.assign(view_.dirs.begin(), view_.dirs.end());
    db->dir_by_frn.reserve(dir_map_.size());
    // The hash map is built again from the sorted records; its values are directory numbers, which
    // stay right because the directories are copied in the same order.
    for (const DiskMapEntry& entry : dir_map_) db->dir_by_frn.insert_or_assign(entry.frn, entry.dir_index);
    db->dir_path_index.assign(view_.dir_path_index.begin(), view_.dir_path_index.end());
    db->names.reserve(view_.names.size() + room.name_bytes);
    db->names.assign(view_.names.begin(), view_.names.end());
    db->names_lower.reserve(view_.names_lower.size() + room.name_bytes);
    db->names_lower.assign(view_.names_lower.begin(), view_.names_lower.end());
    db->dir_path_arena.assign(view_.dir_path_arena.begin(), view_.dir_path_arena.end());
    // The totals are those recorded in the header, not the sizes of the arrays copied above.
    db->total_count_ = header_.total_count;
    db->file_count_ = header_.recorded_file_count;
    db->dir_count_ = header_.recorded_dir_count;
    // This is the time this mapping took to open, not the build time stored in the header.
    db->elapsed_secs_ = elapsed_secs_;
    return db;
}

CompactEntry MappedDatabase::file_entry(uint64_t index) const {
    // The indexes come from the caller, so an index past the end throws instead of reading outside
    // the section. An index equal to the size is already out of range.
    if (index >= view_.files.size()) throw InvariantError("internal error: file index out of range");
    return view_.files[index];
}

CompactEntry MappedDatabase::dir_entry(uint64_t index) const {
    if (index >= view_.dirs.size()) throw InvariantError("internal error: directory index out of range");
    return view_.dirs[index];
}

std::optional<uint32_t> MappedDatabase::dir_index_by_frn(uint64_t frn) const {
    // Relies on the map being sorted by record number, as both writers leave it. lower_bound gives
    // the first record not below frn, which may belong to a larger number, hence the comparison
    // after it.
    auto it = std::lower_bound(dir_map_.begin(), dir_map_.end(), frn,
                               [](const DiskMapEntry& e, uint64_t key) { return e.frn < key; });
    if (it == dir_map_.end() || it->frn != frn) return std::nullopt;
    return it->dir_index;
}

std::string_view MappedDatabase::name(const CompactEntry& entry) const {
    // The entry is the caller's and need not stem from this file, so its range is checked again
    // here, though the file's own entries were checked on opening.
    return checked_slice(view_.names, entry.name_offset, entry.name_len, "name");
}

std::string_view MappedDatabase::name_lower(const CompactEntry& entry) const {
    return checked_slice(view_.names_lower, entry.lower_offset, entry.lower_len, "lower-case name");
}

std::string_view MappedDatabase::dir_path_lower_at(uint32_t dir_index) const {
    // The path index has as many records as there are directories, so each valid directory number
    // passes.
    if (dir_index >= view_.dir_path_index.size()) throw InvariantError("internal error: directory path index out of range");
    const DirPathSpan& span = view_.dir_path_index[dir_index];
    return checked_slice(view_.dir_path_arena, span.offset, span.length, "directory path");
}

}  // namespace norvex
