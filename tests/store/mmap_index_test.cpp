/*
 * Checks the on-disk index from both ends: mmap_index::write and write_streaming lay a database
 * out as a header, two name arenas, file and directory entries, an FRN map and directory paths,
 * and MappedDatabase::open maps that file for reading. Writer tests compare header offsets and raw
 * bytes, then make single steps fail through a fault hook to see that the old target survives.
 * Damage tests start from a sound file, change one field and expect either a precise error or a
 * successful open. The accessors are checked separately for indexes and entries that lead outside
 * the mapping.
 */
#include "store/mmap_index.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "db/search.hpp"
#include "support/db_compare.hpp"
#include "support/forged_index.hpp"
#include "support/os_error_texts.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex {
namespace {

using testing::ScratchDir;

// Builds three directories and four files, seven records in all, with some multi-byte names so
// that byte lengths and character counts differ. Tests below rely on these counts and on the FRNs
// 50, 70 and 90; changing a name also shifts the arena sizes on which the padding checks and the
// numbered write steps depend.
std::shared_ptr<MftDatabase> sample_db() {
    // Directories arrive with falling numbers, so the hash map's order is not the sorted order.
    auto db = testing::make_db({{90, 0, "Root", true},
                                {70, 90, "Doc", true},
                                {50, 70, "Ünïcode", true},
                                {1, 90, "a.txt", false},
                                {2, 70, "Report.PDF", false},
                                {3, 50, "ÄBC", false},
                                {4, 50, "xy", false}},
                               '/');
    db->elapsed_secs_ = 1234.5;
    return db;
}

MappedIndexHeader read_header(const std::string& path) {
    std::string bytes = *sys::read_file(path);
    MappedIndexHeader h;
    // Copying avoids reading the struct through a char buffer that promises no alignment for it.
    // The file must hold at least a whole header, as the length is not checked here.
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

// Rounds up to a multiple of eight and leaves multiples alone: 161 gives 168, 160 stays 160.
uint64_t align8(uint64_t n) { return (n + 7) / 8 * 8; }

TEST(MmapIndex, empty_database_is_a_bare_header_and_opens_empty) {
    ScratchDir dir;
    std::string path = dir / "index.nvxs";
    auto length = mmap_index::write(MftDatabase{}, path);
    ASSERT_TRUE(length) << length.error();
    EXPECT_EQ(*length, 160u);
    std::string bytes = *sys::read_file(path);
    ASSERT_EQ(bytes.size(), 160u);
    EXPECT_EQ(bytes.substr(0, 8), "MFTMMAP4");
    const MappedIndexHeader h = read_header(path);
    EXPECT_EQ(h.version, 1u);
    for (uint64_t offset : {h.names_offset, h.lower_offset, h.files_offset, h.dirs_offset, h.map_offset,
                            h.path_arena_offset, h.path_index_offset})
        EXPECT_EQ(offset, 160u);

    auto mapped = MappedDatabase::open(path);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ((*mapped)->total_count(), 0u);
    const std::vector<SearchVolume> volumes = {{*mapped, '/'}};
    EXPECT_EQ(search_files_multi("a", volumes, 10)->found, 0u);
}

TEST(MmapIndex, sections_follow_each_other_with_zero_padding_to_eight) {
    ScratchDir dir;
    auto db = sample_db();
    // The header is 160 bytes, a multiple of eight, so the name arenas end off a boundary exactly
    // when their summed size is not such a multiple. Without these two conditions the padding
    // checks below would look at empty ranges and pass without proving anything.
    ASSERT_NE((db->names.size() + db->names_lower.size()) % 8, 0u);
    ASSERT_NE(db->dir_path_arena.size() % 8, 0u);
    db->files[0].reserved[1] = 0x55;  // stray padding bytes in memory are not written
    std::string path = dir / "sub/dir/index.nvxs";
    auto length = mmap_index::write(*db, path);
    ASSERT_TRUE(length) << length.error();

    const MappedIndexHeader h = read_header(path);
    const std::string bytes = *sys::read_file(path);
    EXPECT_EQ(*length, bytes.size());
    EXPECT_EQ(h.names_offset, 160u);
    EXPECT_EQ(h.names_len, db->names.size());
    EXPECT_EQ(h.lower_offset, 160 + db->names.size());
    EXPECT_EQ(h.files_offset, align8(h.lower_offset + db->names_lower.size()));
    // Entries take 32 bytes and map records 16, both multiples of eight, so once the file entries
    // are aligned the next sections follow without padding.
    EXPECT_EQ(h.dirs_offset, h.files_offset + 32 * 4);
    EXPECT_EQ(h.map_offset, h.dirs_offset + 32 * 3);
    EXPECT_EQ(h.map_count, 3u);
    EXPECT_EQ(h.path_arena_offset, h.map_offset + 16 * 3);
    EXPECT_EQ(h.path_index_offset, align8(h.path_arena_offset + h.path_arena_len));
    EXPECT_EQ(h.path_index_count, 3u);
    EXPECT_EQ(bytes.size(), h.path_index_offset + 8 * 3);
    EXPECT_EQ(std::bit_cast<double>(h.build_secs_bits), 1234.5);
    EXPECT_EQ(h.total_count, 7u);

    auto zeros = [&](uint64_t from, uint64_t to) { return bytes.substr(from, to - from).find_first_not_of('\0') == std::string::npos; };
    EXPECT_TRUE(zeros(h.lower_offset + h.lower_len, h.files_offset));
    EXPECT_TRUE(zeros(h.path_arena_offset + h.path_arena_len, h.path_index_offset));
    EXPECT_TRUE(zeros(h.files_offset + 29, h.files_offset + 32));

    // The sample supplies the directories as 90, 70, 50 and the file must hold 50, 70, 90, so the
    // writer has to sort. The strict comparison also rules out repeated FRNs and, starting from 0,
    // a zero one.
    uint64_t previous = 0;
    for (uint64_t i = 0; i < h.map_count; ++i) {
        DiskMapEntry e;
        std::memcpy(&e, bytes.data() + h.map_offset + 16 * i, sizeof e);
        EXPECT_GT(e.frn, previous);
        EXPECT_EQ(e.reserved, 0u);
        previous = e.frn;
    }
    EXPECT_FALSE(sys::query_status(mmap_index::temp_path(path, sys::current_process_id()))->has_value());
}

TEST(MmapIndex, both_writers_lay_out_the_same_header_map_and_directory_paths) {
    // The streaming writer puts the directories' texts first in each arena where a built database keeps
    // the order the names came in: the arenas and the entries pointing into them may differ, nothing else.
    ScratchDir dir;
    auto db = sample_db();
    const std::string built_path = dir / "built.nvxs", streamed_path = dir / "streamed.nvxs";
    ASSERT_TRUE(mmap_index::write(*db, built_path));
    ASSERT_TRUE(mmap_index::write_streaming(*db, streamed_path));
    const std::string built = *sys::read_file(built_path), streamed = *sys::read_file(streamed_path);
    ASSERT_EQ(built.size(), streamed.size());
    // Equal headers mean equal section offsets, so one map_offset cuts both files at the same
    // place; the tail then covers the map, the path texts and the path index.
    EXPECT_EQ(built.substr(0, kIndexHeaderSize), streamed.substr(0, kIndexHeaderSize));
    const MappedIndexHeader h = read_header(built_path);
    EXPECT_EQ(built.substr(h.map_offset), streamed.substr(h.map_offset));
}

TEST(MmapIndex, mapped_database_reads_back_the_source) {
    ScratchDir dir;
    auto db = sample_db();
    std::string path = dir / "index.nvxs";
    ASSERT_TRUE(mmap_index::write(*db, path));
    auto mapped = MappedDatabase::open(path);
    ASSERT_TRUE(mapped) << mapped.error();
    testing::expect_same_database(*db, **mapped);
    // 60 lies between the stored FRNs 50 and 70, so a lookup that settled for the nearest record
    // would be caught.
    EXPECT_FALSE((*mapped)->dir_index_by_frn(60));
    // The source carries a build time of 1234.5 seconds; a smaller figure shows that the mapped
    // database does not hand back that stored value here.
    EXPECT_LT((*mapped)->elapsed_secs(), 1000.0);

    const std::vector<SearchVolume> source = {{db, '/'}}, from_file = {{*mapped, '/'}};
    for (const char* query : {"report", "ü", "doc x"}) {
        auto expected = search_files_multi(query, source, 10), actual = search_files_multi(query, from_file, 10);
        ASSERT_TRUE(expected && actual);
        ASSERT_EQ(expected->results.size(), actual->results.size()) << query;
        for (size_t i = 0; i < expected->results.size(); ++i) EXPECT_EQ(expected->results[i].path, actual->results[i].path);
    }
}

TEST(MmapIndex, large_sections_are_written_in_several_batches) {
    ScratchDir dir;
    std::vector<testing::TestEntry> entries = {{1, 0, "root", true}};
    for (uint64_t i = 0; i < 20000; ++i) entries.push_back({100 + i, 1, "file" + std::to_string(i), false});
    // Files use FRNs 100 to 20099 and directories 50000 to 58999, so no number repeats. At 32
    // bytes each, the 20000 file entries alone fill 640000 bytes.
    for (uint64_t i = 0; i < 9000; ++i) entries.push_back({50000 + i, 1, "d" + std::to_string(i), true});
    auto db = testing::make_db(entries, '/');
    std::string path = dir / "index.nvxs";
    int writes = 0;
    {
        sys::ScopedFaultHook count([&](const sys::FaultSite& site) -> std::optional<std::string> {
            // Returning nullopt lets the operation go ahead, so the hook merely counts. Writing
            // the 29001 entries one at a time would go far past the limit of 20.
            writes += site.op == sys::FileOp::write;
            return std::nullopt;
        });
        ASSERT_TRUE(mmap_index::write(*db, path));
    }
    EXPECT_LT(writes, 20);
    auto mapped = MappedDatabase::open(path);
    ASSERT_TRUE(mapped) << mapped.error();
    testing::expect_same_database(*db, **mapped);
}

TEST(MmapIndex, temp_name_replaces_the_extension) {
    EXPECT_EQ(mmap_index::temp_path("g.tmp/index.nvxs", 4242), "g.tmp/index.mmap.4242.tmp");
    // A dot in a folder name or at the start of the file name does not begin an extension, so the
    // suffix is appended to the whole name. The process id in it keeps two processes that write
    // one target from sharing a temporary file.
    EXPECT_EQ(mmap_index::temp_path("d.x/plain", 7), "d.x/plain.mmap.7.tmp");
    EXPECT_EQ(mmap_index::temp_path("d/.hidden", 7), "d/.hidden.mmap.7.tmp");
}

TEST(MmapIndex, writer_names_each_failed_step_and_leaves_the_target_alone) {
    struct Case {
        sys::FileOp op;
        // Counts operations of one kind within a single write call. Writes run in file order: 1
        // reserves the header, 2 and 3 are the name arenas, 4 is padding, 5 to 7 the entries and
        // the map, 8 the path arena, 10 the path index and 11 the final header. Adding, merging or
        // splitting a step shifts these numbers.
        int nth;
        std::string_view text;
    };
    // The sample needs padding after both arenas, so every step below is reached.
    const Case cases[] = {
        {sys::FileOp::create_directories, 1, "创建 mmap 目录失败"},
        {sys::FileOp::create, 1, "创建 mmap 临时文件失败"},
        {sys::FileOp::write, 1, "预留 mmap 头部失败"},
        {sys::FileOp::seek, 1, "读取 mmap 写入位置失败"},
        {sys::FileOp::write, 2, "写入名称 arena 失败"},
        {sys::FileOp::write, 3, "写入小写 arena 失败"},
        {sys::FileOp::seek, 3, "读取 mmap 对齐位置失败"},
        {sys::FileOp::write, 4, "写入 mmap 对齐字节失败"},
        {sys::FileOp::write, 5, "写入文件条目失败"},
        {sys::FileOp::write, 6, "写入目录条目失败"},
        {sys::FileOp::write, 7, "写入 FRN map 失败"},
        {sys::FileOp::write, 8, "写入目录路径 arena 失败"},
        {sys::FileOp::write, 10, "写入目录路径索引失败"},
        {sys::FileOp::seek, 10, "读取 mmap 文件长度失败"},
        {sys::FileOp::seek, 11, "回写 mmap 头部失败"},
        {sys::FileOp::write, 11, "写入 mmap 头部失败"},
        {sys::FileOp::sync, 1, "同步 mmap 文件失败"},
        {sys::FileOp::rename, 1, "提交 mmap 文件失败"},
    };
    auto db = sample_db();
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string path = dir.write("index.nvxs", "previous");
        int seen = 0;
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            // The && raises seen just for operations of the chosen kind, and the equality test
            // makes the fault fire once: with nth 4 the fourth write fails and a fifth would pass.
            if (site.op == c.op && ++seen == c.nth) return "boom (os error 5)";
            return std::nullopt;
        });
        auto written = mmap_index::write(*db, path);
        ASSERT_FALSE(written) << c.text;
        EXPECT_EQ(written.error(), std::string(c.text) + ": boom (os error 5)");
        // New content stays in a temporary file until the rename, so a failure at a listed step,
        // the rename included, must leave the old bytes readable.
        EXPECT_EQ(*sys::read_file(path), "previous") << c.text;
    }
}

class MmapOpen : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "index.nvxs";
        ASSERT_TRUE(mmap_index::write(*sample_db(), path_));
        bytes_ = *sys::read_file(path_);
    }

    // Rewrites the file with one header word replaced.
    void write_with_word(size_t word_offset, uint64_t value) {
        // Patches a copy of the sound bytes, so damage does not add up between cases. Eight bytes
        // are overwritten, whatever the width of the field at that offset.
        std::string patched = bytes_;
        std::memcpy(patched.data() + word_offset, &value, sizeof value);
        dir_.write("index.nvxs", patched);
    }

    // One field changed: what it stands for, where it is, its new value and the error open then gives
    // (empty: still opens).
    struct Case {
        const char* what;
        uint64_t offset;
        uint64_t value;
        std::string_view error;
    };

    // Opens the file as it is now: it must fail with `error`, or open when `error` is empty.
    void expect_open_outcome(std::string_view what, std::string_view error) {
        auto opened = MappedDatabase::open(path_);
        if (error.empty()) {
            EXPECT_TRUE(opened) << what << ": " << opened.error();
        } else {
            // A failed ASSERT in a helper leaves just the helper, so the caller's loop carries on
            // with its remaining cases.
            ASSERT_FALSE(opened) << what;
            EXPECT_EQ(opened.error(), error) << what;
        }
    }

    uint64_t word(size_t offset) const {
        uint64_t value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    ScratchDir dir_;
    std::string path_;
    std::string bytes_;
};

TEST_F(MmapOpen, refuses_a_damaged_header_with_the_check_that_caught_it) {
    constexpr std::string_view kOutside = "mmap section 越界或未对齐";
    constexpr std::string_view kOverflow = "mmap section 溢出";
    const uint64_t length = bytes_.size();
    // A count of 2^59 times 32 bytes is 2^64, which wraps to 0 and would look like an empty
    // section without an overflow check. UINT64_MAX - 8 is odd and also too high for the 48 bytes
    // of three map records, so overflow must be reported ahead of misalignment. The path arena
    // holds text and may start anywhere, unlike entries and indexes. Two paths for three
    // directories are refused; two map records are not.
    const Case cases[] = {
        {"version 2", offsetof(MappedIndexHeader, version), 2, "mmap 索引格式不兼容"},
        {"magic", offsetof(MappedIndexHeader, magic), word(0) ^ 1, "mmap 索引格式不兼容"},
        {"names past the end", offsetof(MappedIndexHeader, names_len), length, kOutside},
        {"names offset overflows", offsetof(MappedIndexHeader, names_offset), UINT64_MAX, kOverflow},
        {"lower arena past the end", offsetof(MappedIndexHeader, lower_len), length, kOutside},
        {"file entries misaligned", offsetof(MappedIndexHeader, files_offset), word(offsetof(MappedIndexHeader, files_offset)) + 4, kOutside},
        {"file count times 32 overflows", offsetof(MappedIndexHeader, file_count), uint64_t{1} << 59, kOverflow},
        {"dir entries past the end", offsetof(MappedIndexHeader, dir_count), length, kOutside},
        {"map offset plus size overflows", offsetof(MappedIndexHeader, map_offset), UINT64_MAX - 8, kOverflow},
        {"path arena at an odd offset", offsetof(MappedIndexHeader, path_arena_offset), word(offsetof(MappedIndexHeader, path_arena_offset)) - 1, ""},
        {"path index misaligned", offsetof(MappedIndexHeader, path_index_offset), word(offsetof(MappedIndexHeader, path_index_offset)) - 4, kOutside},
        {"fewer paths than directories", offsetof(MappedIndexHeader, path_index_count), 2, kOutside},
        {"fewer map records than directories", offsetof(MappedIndexHeader, map_count), 2, ""},
    };
    for (const Case& c : cases) {
        write_with_word(c.offset, c.value);
        expect_open_outcome(c.what, c.error);
    }
}

TEST_F(MmapOpen, refuses_records_that_point_outside_their_sections) {
    const testing::ForgedIndex original(bytes_);
    const MappedIndexHeader& h = original.header();
    const auto names_len = static_cast<uint32_t>(h.names_len);
    const auto dir_count = static_cast<uint32_t>(h.dir_count);
    // Names and the map are tried on both sides of their limit. A name may end exactly where the
    // arena ends, but one that starts there runs past it; with three directories, index 2 is
    // accepted and 3 refused.
    const Case cases[] = {
        {"file name past the name arena", original.file_entry(1) + offsetof(DiskEntry, name_offset), names_len,
         "mmap 索引结构损坏: file entry 1: name outside its arena"},
        {"file name ending at the arena's end", original.file_entry(0) + offsetof(DiskEntry, name_offset),
         names_len - original.get<DiskEntry>(original.file_entry(0)).name_len, ""},
        {"directory lower-case name past its arena", original.dir_entry(2) + offsetof(DiskEntry, lower_offset),
         static_cast<uint32_t>(h.lower_len), "mmap 索引结构损坏: directory entry 2: name outside its arena"},
        {"map naming a directory past the last", original.map_entry(0) + offsetof(DiskMapEntry, dir_index), dir_count,
         "mmap 索引结构损坏: directory map record 0: no such directory"},
        {"map naming the last directory", original.map_entry(0) + offsetof(DiskMapEntry, dir_index), dir_count - 1, ""},
        {"path past the path arena", original.path_index(1) + offsetof(DiskPathIndex, offset),
         static_cast<uint32_t>(h.path_arena_len), "mmap 索引结构损坏: directory path 1: outside the path arena"},
    };
    for (const Case& c : cases) {
        testing::ForgedIndex forged = original;
        forged.put(c.offset, static_cast<uint32_t>(c.value));  // every forged field here is 32 bits wide
        dir_.write("index.nvxs", forged.bytes());
        EXPECT_EQ(mmap_index::validate(forged.bytes()).ok(), c.error.empty()) << c.what;
        expect_open_outcome(c.what, c.error);
    }
    // Sound bytes that do not start on an 8-byte boundary cannot be read in place.
    const std::string shifted = " " + bytes_;
    // substr on the string makes a new buffer that starts aligned, so it passes; substr on the
    // view points one byte into shifted, so the same bytes are refused for their address alone.
    EXPECT_TRUE(mmap_index::validate(shifted.substr(1)));
    EXPECT_EQ(mmap_index::validate(std::string_view(shifted).substr(1)).error(), "mmap section 越界或未对齐");
}

TEST_F(MmapOpen, refuses_short_empty_and_missing_files) {
    // 159 is one byte short of the 160-byte header. An empty file fails sooner, when it is mapped,
    // and a missing one when it is opened, so each stage reports its own text.
    dir_.write("index.nvxs", bytes_.substr(0, 159));
    EXPECT_EQ(MappedDatabase::open(path_).error(), "mmap 索引头部不完整");
    dir_.write("index.nvxs", "");
    EXPECT_EQ(MappedDatabase::open(path_).error(), "映射索引失败: " + testing::empty_mapping_text());
    EXPECT_EQ(MappedDatabase::open(dir_ / "missing").error(), "打开 mmap 索引失败: " + sys::not_found_text());
}

TEST_F(MmapOpen, holds_exactly_its_mapping) {
    auto mapped = MappedDatabase::open(path_);
    ASSERT_TRUE(mapped);
    EXPECT_EQ((*mapped)->memory_bytes(), bytes_.size());
}

TEST_F(MmapOpen, accessors_throw_instead_of_reading_outside_the_file) {
    auto mapped = MappedDatabase::open(path_);
    ASSERT_TRUE(mapped);
    const MappedDatabase& db = **mapped;
    CompactEntry wild = db.file_entry(0);
    // The entry has a name, so an offset equal to the arena length puts it outside; 60000 is far
    // more than the sample's whole lower-case arena. A successful open says nothing about entries
    // a caller builds, so the accessors must check them on their own.
    wild.name_offset = static_cast<uint32_t>(db.header().names_len);
    wild.lower_len = 60000;
    EXPECT_THROW(db.file_entry(db.file_len()), InvariantError);
    EXPECT_THROW(db.dir_entry(db.dir_len()), InvariantError);
    EXPECT_THROW(db.name(wild), InvariantError);
    EXPECT_THROW(db.name_lower(wild), InvariantError);
    EXPECT_THROW(db.dir_path_lower_at(static_cast<uint32_t>(db.dir_len())), InvariantError);
}

}  // namespace
}  // namespace norvex
