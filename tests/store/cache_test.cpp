/*
 * Pins the cache at two levels: the varint encoding of an MftDatabase, and the file around it,
 * made of a magic text, a version byte and a zstd body. The encoding tests hand bytes straight to
 * the encoder and decoder, while the file tests go through save and load in a scratch directory
 * and capture stdout where these print their result line. Fault hooks and simulated power cuts
 * show which file a broken save leaves behind. Inputs that might hang or exhaust memory are run in
 * a child process where the platform allows it, so that the test program outlives them.
 */
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "store/cache.hpp"
#include "store/cache_encoding.hpp"
#include "support/child_process.hpp"
#include "support/os_error_texts.hpp"
#include "support/output_pattern.hpp"
#include "support/power_cut.hpp"
#include "support/scratch_dir.hpp"
#include "support/special_files.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"

namespace norvex::cache {
namespace {

namespace fs = std::filesystem;
using norvex::testing::ScratchDir;

// Builds a string from byte values. Zeros are kept, where a plain string literal would end at the
// first one.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// ZSTD_compressBound gives the worst-case size, so the output always fits and is then cut to its
// real length. This one-shot call records the content size in the frame header, which save does
// not, so load meets both kinds of frame.
std::string zstd_frame(std::string_view content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
    return out;
}

// Puts a valid header and frame around any encoding, including ones that encode_database would not
// write.
std::string cache_file(std::string_view encoding) { return std::string(kMagic) + char(kVersion) + zstd_frame(encoding); }

// Three directories and two files. The mixed-case names make names and names_lower differ, 300
// needs a two-byte varint, and Deep lies two levels down, so that its path has to be joined from
// parts.
MftDatabase sample_db() {
    auto db = norvex::testing::make_db({{10, 0, "", true},
                                        {11, 10, "Docs", true},
                                        {12, 11, "Report.PDF", false},
                                        {13, 10, "notes.txt", false},
                                        {300, 11, "Deep", true}},
                                       '/');
    // A recognisable value, by which the load test can tell that the stored time was replaced.
    db->elapsed_secs_ = 1.25;
    return *db;
}

// Leaves out elapsed_secs_, which load sets anew, so that it can compare a database with its
// reloaded copy.
void expect_same(const MftDatabase& a, const MftDatabase& b) {
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.names_lower, b.names_lower);
    // A size mismatch ends this lambda before the loop would index past the shorter vector. The
    // caller's other checks still run.
    auto same_entries = [](const std::vector<CompactEntry>& x, const std::vector<CompactEntry>& y) {
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_TRUE(x[i].frn == y[i].frn && x[i].parent_frn == y[i].parent_frn && x[i].name_offset == y[i].name_offset &&
                        x[i].name_len == y[i].name_len && x[i].lower_offset == y[i].lower_offset &&
                        x[i].lower_len == y[i].lower_len && x[i].flags == y[i].flags)
                << i;
    };
    same_entries(a.files, b.files);
    same_entries(a.dirs, b.dirs);
    EXPECT_EQ(a.dir_by_frn.size(), b.dir_by_frn.size());
    // With equal sizes, finding each key of a in b with the same index proves that the two maps
    // are equal; their order of iteration does not matter.
    a.dir_by_frn.for_each([&](uint64_t frn, uint32_t index) { EXPECT_EQ(b.dir_by_frn.find(frn), index) << frn; });
    EXPECT_EQ(a.dir_path_arena, b.dir_path_arena);
    ASSERT_EQ(a.dir_path_index.size(), b.dir_path_index.size());
    for (size_t i = 0; i < a.dir_path_index.size(); ++i) {
        EXPECT_EQ(a.dir_path_index[i].offset, b.dir_path_index[i].offset);
        EXPECT_EQ(a.dir_path_index[i].length, b.dir_path_index[i].length);
    }
    EXPECT_EQ(a.total_count(), b.total_count());
    EXPECT_EQ(a.file_count(), b.file_count());
    EXPECT_EQ(a.dir_count(), b.dir_count());
}

TEST(CacheEncoding, empty_database_is_eighteen_zero_bytes) {
    // Ten one-byte varints and an eight-byte elapsed_secs: two name arenas, files, directories,
    // directory map, path arena, path index and three counts.
    EXPECT_EQ(encode_database(MftDatabase{}), std::string(18, '\0'));
}

TEST(CacheEncoding, entries_use_shortest_varints) {
    CompactEntry e;
    e.frn = 300;
    e.name_len = 5;
    e.lower_len = 5;
    e.parent_frn = 1;
    std::string out;
    encode_compact_entries(std::vector<CompactEntry>{e}, out);
    // A count of 1, then the entry's number, name offset and length, lower-case offset and length,
    // parent and flags. 300 is 2 * 128 + 44, so its low seven bits go first with the continuation
    // bit as 0xAC, followed by 0x02.
    EXPECT_EQ(out, bytes({0x01, 0xAC, 0x02, 0x00, 0x05, 0x00, 0x05, 0x01, 0x00}));

    e.frn = UINT64_MAX;
    out.clear();
    encode_compact_entries(std::vector<CompactEntry>{e}, out);
    // 64 bits fill nine groups of seven and leave one bit over, hence nine 0xFF bytes and a final
    // 0x01.
    EXPECT_EQ(out.substr(1, 10), std::string(9, '\xFF') + '\x01');

    size_t pos = 0;
    auto decoded = decode_compact_entries(out, pos);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // The decoder moves pos past what it has read, so that the next part of an encoding can be
    // read from there.
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(decoded->at(0).frn, UINT64_MAX);
}

TEST(CacheEncoding, start_past_the_data_is_an_error) {
    // Past the one-byte view lie a count of 1 and a whole entry, which a reader must not reach.
    const std::string buffer = bytes({0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The start lies beyond the end of the view, where a remaining length computed as size minus
    // start would wrap round to a huge number.
    size_t pos = 2;
    const auto decoded = decode_compact_entries(std::string_view(buffer).substr(0, 1), pos);
    EXPECT_FALSE(decoded.ok());
    // A failed call leaves the caller's position where it was.
    EXPECT_EQ(pos, 2u);
}

TEST(CacheEncoding, reader_accepts_longer_forms_and_ignores_trailing_bytes) {
    // Every field of an empty database, each zero written in a longer form, then junk.
    std::string encoding = bytes({0x80, 0x00, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The first two fields are zeros of two and three bytes, and eight plain zeros complete the
    // ten. The eight bytes added here are elapsed_secs, which has a fixed width and no longer
    // form.
    encoding += std::string(8, '\0') + "junk";
    auto db = decode_database(encoding);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db->dir_len(), 0u);
}

TEST(CacheEncoding, refuses_encodings_that_break_the_format_or_the_database) {
    const std::string valid = encode_database(sample_db());
    // The undamaged encoding must decode, or the shortened copy of it below would prove nothing.
    ASSERT_TRUE(decode_database(valid).ok());
    // A count of 1 and one entry numbered 1, with an empty lower-case name, no parent and no
    // flags.
    auto entry = [](unsigned name_off, unsigned name_len) {
        return bytes({0x01, 0x01, name_off, name_len, 0x00, 0x00, 0x00, 0x00});
    };
    // Arena, path index and the three counts empty, then elapsed_secs.
    const std::string tail = std::string(5, '\0') + std::string(8, '\0');
    // For the cases that spell out their own path arena and path index.
    const std::string counts = std::string(3, '\0') + std::string(8, '\0');
    // The last byte of a varint may only hold the bits that are left: 16 - 14 = 2 for u16, so at
    // most 3, then 32 - 28 = 4 for u32 and 64 - 63 = 1 for u64. The oversized count is 65535 with
    // three bytes behind it. The name at offset 1 with length 2 ends at 3 in an arena of 2, and
    // the path of length 2 lies in an arena of 1.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"cut short", valid.substr(0, valid.size() - 3), "unexpected end"},
        {"count larger than the data", bytes({0xFF, 0xFF, 0x03}) + "abc", "exceeds the remaining data"},
        {"u16 whose third byte is above 3", bytes({0x02, 'a', 'b', 0x00, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x04}) + tail,
         "overflows"},
        {"u32 whose fifth byte is above 15", bytes({0x00, 0x00, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}) + tail, "overflows"},
        {"u64 whose tenth byte is above 1", bytes({0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}) + tail,
         "overflows"},
        {"name outside the name arena", bytes({0x02, 'a', 'b', 0x00}) + entry(1, 2) + bytes({0x00, 0x00}) + tail,
         "file 0: name outside"},
        {"directory without a path", bytes({0x00, 0x00, 0x00}) + entry(0, 0) + bytes({0x00}) + tail,
         "path index has 0 elements for 1 directories"},
        {"directory number mapping past the directories",
         bytes({0x00, 0x00, 0x00}) + entry(0, 0) + bytes({0x01, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00}) + counts,
         "maps past the directories"},
        {"more directory numbers than directories", bytes({0x00, 0x00, 0x00}) + entry(0, 0) + bytes({0x02, 0x01, 0x00, 0x02, 0x00}),
         "directory map has 2 keys for 1 directories"},
        {"path outside the path arena",
         bytes({0x00, 0x00, 0x00}) + entry(0, 0) + bytes({0x00, 0x01, 'p', 0x01, 0x00, 0x02}) + counts,
         "directory 0: path outside"},
    };
    for (const auto& [what, encoding, reason] : cases) {
        const auto db = decode_database(encoding);
        ASSERT_FALSE(db.ok()) << what;
        // The reason is matched as well, because an encoding broken in another place would also be
        // refused.
        EXPECT_NE(db.error().find(reason), std::string::npos) << what << ": " << db.error();
    }
}

TEST(CacheFile, saves_one_frame_and_loads_it_back) {
    ScratchDir dir;
    // Neither directory exists yet, so save has to create both levels.
    const std::string path = dir / "nested/deeper/root.cache";
    const MftDatabase db = sample_db();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(save(db, path).ok());
    const std::string saved_line = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(norvex::testing::matches_output(saved_line, "缓存已保存: 0.0MB -> 0.0MB (压缩率 *%), 耗时 *.##s\n"))
        << saved_line;

    const std::string file = *sys::read_file(path);
    // The checks below cut off the five header bytes and need something behind them.
    ASSERT_GT(file.size(), 5u);
    EXPECT_EQ(file.substr(0, 5), "NVXS\x03");
    const std::string_view body = std::string_view(file).substr(5);
    // The first frame ends exactly where the file does, so nothing follows it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(body.data(), body.size()), body.size());
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, body.data(), body.size()), 0u);
    // The frame does not tell its content size, so a reader cannot size its buffer from the header
    // and has to watch its limit while it decompresses.
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 0u);
    // 64 KiB is far more than the small sample needs.
    std::string content(1 << 16, '\0');
    content.resize(ZSTD_decompress(content.data(), content.size(), body.data(), body.size()));
    // The body is the plain encoding, with no length or checksum of its own around it.
    EXPECT_EQ(content, encode_database(db));

    ::testing::internal::CaptureStdout();
    auto loaded = load(path);
    const std::string loaded_line = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    expect_same(db, *loaded);
    // load puts its own duration in place of the stored one.
    EXPECT_NE(loaded->elapsed_secs(), 1.25);
    EXPECT_TRUE(norvex::testing::matches_output(loaded_line, "缓存已加载: 5 条目 (2 文件, 3 目录), 耗时 *.##s\n"))
        << loaded_line;
    // Looks up a directory by number and reads its joined lower-case path, to show that the loaded
    // map and path index work together.
    EXPECT_EQ(loaded->dir_path_lower_at(*loaded->dir_index_by_frn(300)), "docs/deep");
}

TEST(CacheFile, second_save_replaces_the_first_and_leaves_no_temporary_files) {
    ScratchDir dir;
    const std::string path = dir / "root.cache";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(save(sample_db(), path).ok());
    // The second database is empty, so anything left over from the first would show in the loaded
    // one.
    ASSERT_TRUE(save(MftDatabase{}, path).ok());
    auto loaded = load(path);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->dir_len(), 0u);
    EXPECT_EQ(*sys::list_directory(dir.path()), std::vector<std::string>{"root.cache"});
}

TEST(CacheFile, failed_save_keeps_the_previous_file) {
    ScratchDir dir;
    const std::string path = dir / "root.cache";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(save(sample_db(), path).ok());
    const std::string before = *sys::read_file(path);
    // When the sync fails, the bytes have already been written, but save must still report a
    // failure and keep the old file.
    for (const sys::FileOp op : {sys::FileOp::write, sys::FileOp::sync}) {
        // The hook stays in place until the end of the loop body. Returning a text makes the
        // operation fail with that text, and nullopt lets it go ahead.
        const sys::ScopedFaultHook hook([op](const sys::FaultSite& site) -> std::optional<std::string> {
            if (site.op == op) return "No space left on device (os error 28)";
            return std::nullopt;
        });
        auto saved = save(MftDatabase{}, path);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "写入失败: No space left on device (os error 28)");
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(*sys::read_file(path), before);
    // The unfinished temporary file has been removed too.
    EXPECT_EQ(*sys::list_directory(dir.path()), std::vector<std::string>{"root.cache"});
}

TEST(CacheFile, a_power_cut_after_any_save_step_leaves_the_old_or_the_new_cache) {
    const MftDatabase old_db = sample_db();
    // A first save into a directory it creates has no cache to fall back on: the old state is "none".
    for (const bool first_save : {true, false}) {
        // Once a cut leaves the new cache, no later cut may bring the old state back.
        bool new_seen = false;
        // The number of steps in a save is not written down here: k grows until a save finishes
        // before the power goes, and that round ends the loop.
        for (uint64_t k = 0;; ++k) {
            const std::string step = (first_save ? "first " : "second ") + std::to_string(k);
            ScratchDir dir;
            const std::string path = dir / "caches/root.cache";
            norvex::testing::PowerCut power(dir.path());
            ::testing::internal::CaptureStdout();
            if (!first_save) {
                ASSERT_TRUE(save(old_db, path).ok()) << step;
            }
            // Set only after the old cache has been saved, so that the cut falls into the save
            // under test.
            power.lose_power_after(k);
            // With a cut on the way either result is possible, so it is checked only in the round
            // that finishes.
            const bool saved = save(MftDatabase{}, path).ok();
            // Read before power_cut(), so that it tells whether save itself got through all its
            // steps.
            const bool finished = !power.power_lost();
            // The cut comes even after a finished save, whose result must therefore already be
            // durable.
            power.power_cut();
            auto loaded = load(path);
            ::testing::internal::GetCapturedStdout();

            if (!loaded.ok()) {
                // Having no cache is right only for a first save, and only as long as no earlier
                // cut has left the new one.
                EXPECT_TRUE(first_save && !new_seen) << step << ": " << loaded.error();
                // The cache file is gone, or (where the system tells them apart) its directory too.
                const std::string error = loaded.error();
                EXPECT_TRUE(error == "打开缓存失败: " + sys::not_found_text() ||
                            error == "打开缓存失败: " + norvex::testing::missing_directory_text())
                    << step << ": " << error;
            } else if (loaded->names.empty()) {
                // Empty names mark the new database, since the old sample has five entries.
                EXPECT_EQ(loaded->total_count_, 0u) << step;
                new_seen = true;
            } else {
                // The old cache can appear only if there was one, and not after the new one has
                // been seen.
                EXPECT_FALSE(first_save || new_seen) << step;
                expect_same(old_db, *loaded);
            }
            if (finished) {
                // A save that reports success must have left the new cache behind, in spite of the
                // cut that followed.
                EXPECT_TRUE(saved && new_seen) << step;
                break;
            }
        }
    }
}

TEST(CacheFile, save_errors_name_their_step) {
    ScratchDir dir;
    fs::create_directories(dir / "is-a-dir");
    // A directory already has the target's name, so the finished file cannot take its place. The
    // directory must survive the attempt.
    auto onto_directory = save(MftDatabase{}, dir / "is-a-dir");
    ASSERT_FALSE(onto_directory.ok());
    EXPECT_TRUE(onto_directory.error().starts_with("创建文件失败: ")) << onto_directory.error();
    EXPECT_TRUE(fs::is_directory(dir / "is-a-dir"));

    // Makes a hook that fails one kind of operation. The values are captured by copy, since the
    // hook is used after this function has returned.
    auto failing = [](sys::FileOp op, std::string cause) {
        return [op, cause](const sys::FaultSite& site) -> std::optional<std::string> {
            if (site.op == op) return cause;
            return std::nullopt;
        };
    };
    {
        // The braces end each hook before the next one is set.
        const sys::ScopedFaultHook hook(failing(sys::FileOp::create_directories, "Permission denied (os error 13)"));
        EXPECT_EQ(save(MftDatabase{}, dir / "new/root.cache").error(), "创建目录失败: Permission denied (os error 13)");
    }
    {
        const sys::ScopedFaultHook hook(failing(sys::FileOp::create, "Read-only file system (os error 30)"));
        EXPECT_EQ(save(MftDatabase{}, dir / "root.cache").error(), "创建文件失败: Read-only file system (os error 30)");
    }
    {
        const sys::ScopedFaultHook hook(failing(sys::FileOp::rename, "Permission denied (os error 13)"));
        // A failed rename is reported with the same opening words as a failed create.
        EXPECT_EQ(save(MftDatabase{}, dir / "root.cache").error(), "创建文件失败: Permission denied (os error 13)");
    }
    // None of the failed saves left a temporary file or the directory named new.
    EXPECT_EQ(*sys::list_directory(dir.path()), std::vector<std::string>{"is-a-dir"});
}

TEST(CacheFile, load_refuses_damaged_files_with_their_texts) {
    ScratchDir dir;
    const std::string good = cache_file(encode_database(sample_db()));
    // The encoding is split after ten bytes into two frames. load has to join their contents, even
    // though save writes a single frame.
    const std::string two_frames = std::string("NVXS\x03") + zstd_frame(encode_database(sample_db()).substr(0, 10)) +
                                   zstd_frame(encode_database(sample_db()).substr(10));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(load(dir.write("two-frames", two_frames)).ok());
    ::testing::internal::GetCapturedStdout();

    fs::create_directories(dir / "a-directory");
    // The magic is checked before the version, as the case with both wrong shows, and the version
    // is read as an unsigned byte, 255 and not -1. An empty body is no zstd error: it decompresses
    // to nothing, and the decoder then finds no data.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing", "打开缓存失败: " + sys::not_found_text()},
        {dir / "a-directory", "打开缓存失败: not a regular file"},
        {dir.write("short", "NVXS"), "读取头部失败: unexpected end of file"},
        {dir.write("magic", "XXXX\x03" + good.substr(5)), "无效的缓存文件"},
        {dir.write("magic-and-version", "XXXX\x02"), "无效的缓存文件"},
        {dir.write("version", "NVXS\x02" + good.substr(5)), "缓存版本不匹配: 期望 3, 实际 2"},
        {dir.write("version-255", std::string("NVXS\xFF")), "缓存版本不匹配: 期望 3, 实际 255"},
        {dir.write("cut", good.substr(0, good.size() - 4)), "解压失败: incomplete frame"},
        {dir.write("not-zstd", "NVXS\x03" + std::string("not a zstd frame")), "解压失败: "},
        {dir.write("bad-encoding", cache_file(bytes({0x05, 'a'}))), "反序列化失败: "},
        {dir.write("empty-body", "NVXS\x03"), "反序列化失败: unexpected end of data"},
    };
    for (const auto& [path, text] : cases) {
        const auto db = load(path);
        ASSERT_FALSE(db.ok()) << path;
        // Only the start is compared, because some texts go on with details from zstd or the
        // decoder.
        EXPECT_TRUE(db.error().starts_with(text)) << path << ": " << db.error();
    }

#ifndef _WIN32
    // A named pipe would block a plain open for as long as nobody writes to it.
    ASSERT_TRUE(norvex::testing::make_fifo(dir / "fifo"));
    // In a child with a time limit, a blocked open becomes a failed test and does not hang the
    // run.
    const int status = norvex::testing::run_in_child_within(10, [&] {
        norvex::testing::end_child_now(load(dir / "fifo").error() == "打开缓存失败: not a regular file" ? 0 : 1);
    });
    EXPECT_EQ(status, 0) << "named pipe";
#endif

    int reads = 0;
    const sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        // The first read fetches the header, so failing the second one hits the body, which has an
        // error text of its own.
        if (site.op == sys::FileOp::read && ++reads == 2) return "Input/output error (os error 5)";
        return std::nullopt;
    });
    EXPECT_EQ(load(dir.write("body-unreadable", good)).error(), "读取失败: Input/output error (os error 5)");
}

// A frame of RLE blocks of 128 KiB each: 4 bytes of input per 128 KiB of content.
std::string rle_bomb(int blocks) {
    std::string frame = bytes({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38});
    // The last block carries an extra low bit that ends the frame; without it the frame would
    // count as incomplete.
    for (int i = 0; i < blocks; ++i) frame += bytes({i + 1 == blocks ? 0x03u : 0x02u, 0x00, 0x10, 'x'});
    return frame;
}

TEST(CacheFile, a_small_body_cannot_decompress_far_beyond_its_size) {
    // Small bodies get at least 1 MiB, a body of 1 MiB may grow to 64 MiB, and very large ones
    // stop at kMaxDecodedSize.
    const std::pair<uint64_t, uint64_t> limits[] = {
        {0, uint64_t{1} << 20}, {100, uint64_t{1} << 20}, {uint64_t{1} << 20, uint64_t{64} << 20}, {uint64_t{1} << 40, kMaxDecodedSize}};
    for (const auto& [compressed, limit] : limits) EXPECT_EQ(decoded_size_limit(compressed), limit) << compressed;

    // 64 KiB of file that would decompress to 2 GiB. Memory is capped below that, so a reader that tried
    // would fail for want of memory instead of at its limit.
    const ScratchDir dir;
    // 16384 blocks of 128 KiB make the 2 GiB, at four bytes of input each.
    const std::string path = dir.write("bomb", std::string("NVXS\x03") + rle_bomb(16384));
    // The limit follows from the body alone: four bytes per block and six of frame header, without
    // the five bytes of the cache header.
    const std::string expected =
        "解压失败: decompressed data exceeds the limit of " + std::to_string(decoded_size_limit(4 * 16384 + 6)) + " bytes";
#ifdef _WIN32
    EXPECT_EQ(load(path).error(), expected);  // no address-space cap to run it under there
#else
    // The cap applies to a whole process, so it is set in a child and not in the test program.
    const int status = norvex::testing::run_in_child([&] {
#if !defined(__SANITIZE_ADDRESS__)
        (void)norvex::testing::limit_address_space(uint64_t{512} << 20);
#endif
        norvex::testing::end_child_now(load(path).error() == expected ? 0 : 1);
    });
    EXPECT_EQ(status, 0);
#endif
}

// Numbers chosen so that the map's hash without a seed sends them all to one slot: a quadratic load for
// a map that is not seeded, a plain one for a seeded map.
#ifndef _WIN32  // held to a time limit in a forked child
TEST(CacheEncoding, directory_numbers_crafted_to_collide_decode_quickly) {
    constexpr uint64_t kMultiplier = 0xff51afd7ed558ccdULL;
    uint64_t inverse = kMultiplier;
    // Newton's iteration for the inverse modulo 2^64. An odd number is its own inverse in the
    // lowest three bits, and each round doubles the correct bits: 6, 12, 24, 48, 96, so five
    // rounds cover all 64.
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMultiplier * inverse;
    // Runs the hash backwards. Shifting by 33, more than half the width, makes the xor step its
    // own inverse, and the product is undone with the inverse multiplier.
    auto unmix = [&](uint64_t h) {
        h ^= h >> 33;
        h *= inverse;
        return h ^ (h >> 33);
    };
    // Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. The
    // cast drops the bits above the low eight.
    auto varint = [](uint64_t v, std::string& out) {
        for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
        out.push_back(static_cast<char>(v));
    };
    constexpr uint64_t kDirs = 300'000;
    constexpr unsigned kSlotBits = 20;  // the table of 300,000 keys has 2^20 slots
    // Both name arenas and the file list are empty; the directories follow.
    std::string encoding = bytes({0x00, 0x00, 0x00});
    varint(kDirs, encoding);
    // Seven zero bytes are one whole entry, since each field takes one byte.
    for (uint64_t i = 0; i < kDirs; ++i) encoding += std::string(7, '\0');
    varint(kDirs, encoding);
    for (uint64_t i = 0; i < kDirs; ++i) {
        // The hash of this key is (i + 1) * 2^20, whose low 20 bits are zero, so all keys ask for
        // slot 0. Unmixing is reversible, so the keys stay distinct and the map really has to hold
        // 300,000 of them.
        varint(unmix((i + 1) << kSlotBits), encoding);
        varint(i, encoding);
    }
    // An empty path arena. The path index below needs one element per directory, each with offset
    // 0 and length 0.
    encoding += '\0';
    varint(kDirs, encoding);
    for (uint64_t i = 0; i < kDirs; ++i) encoding += std::string(2, '\0');
    encoding += std::string(3, '\0') + std::string(8, '\0');

    // Unseeded, this takes most of a minute; seeded, a fraction of a second.
    const int status = norvex::testing::run_in_child_within(15, [&] {
        const auto db = decode_database(encoding);
        // The size is checked as well, so that a decoder cannot pass by dropping keys.
        norvex::testing::end_child_now(db.ok() && db->dir_by_frn.size() == kDirs ? 0 : 1);
    });
    EXPECT_EQ(status, 0);
}
#endif

TEST(CacheFile, decompression_stops_at_the_size_limit) {
    const std::string body = zstd_frame(std::string(1 << 20, 'x'));
    // The limit is inclusive: content of exactly that size passes, and a limit one byte lower
    // refuses it.
    EXPECT_TRUE(decompress_body(body, 1 << 20).ok());
    const auto over = decompress_body(body, (1 << 20) - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().find("exceeds the limit"), std::string::npos) << over.error();
}

// An encoding of 2^23 file entries of 7 bytes each: 56 MiB that decode to 256 MiB of entries.
std::string entry_bomb() {
    constexpr uint64_t kEntries = uint64_t{1} << 23;
    // Two empty name arenas, then the file count: 4 shifted left by 21 is 2^23.
    std::string encoded = bytes({0x00, 0x00, 0x80, 0x80, 0x80, 0x04});
    // Seven zeros are a well-formed entry, so the count agrees with the data that follows and it
    // is the memory for the entries that runs out.
    encoded.resize(encoded.size() + kEntries * 7, '\0');
    return encoded;
}

// Caps the address space, then ends with 0 when the step args[0] refuses its input (args[1]: a cache file
// too large to read), 1 when it does not, 2 when no cap can be set here and 3 when an exception escaped.
const norvex::testing::ChildRoutine kRefusesBeyondMemory("cache_refuses_beyond_memory", [](const std::vector<std::string>& args) {
    // Less than the 256 MiB of decoded entries and far below the content of the other two inputs.
    constexpr uint64_t kHeadroom = uint64_t{128} << 20;
    const std::string& step = args.at(0);
    const std::string& huge_file = args.at(1);
    // Built before the cap is set, because the input itself takes up to 56 MiB.
    const std::string bomb = step == "decompression" ? rle_bomb(16384) : step == "decoding" ? entry_bomb() : "";
    if (!norvex::testing::limit_address_space(kHeadroom)) norvex::testing::end_child_now(2);
    try {
        bool refused = false;
        // The text is checked too, because load could also fail earlier, while opening the file or
        // reading its header.
        if (step == "reading") refused = load(huge_file).error().starts_with("读取失败: ");
        // Passes the highest limit and not the one that load derives from the body size, which
        // would stop this input much sooner.
        if (step == "decompression") refused = !decompress_body(bomb, kMaxDecodedSize).ok();
        if (step == "decoding") refused = !decode_database(bomb).ok();
        norvex::testing::end_child_now(refused ? 0 : 1);
    } catch (...) {
        // An exception such as std::bad_alloc must be turned into an error result before it
        // reaches the caller.
        norvex::testing::end_child_now(3);
    }
});

// A cache body whose content does not fit in memory is refused with an error, so that the caller rebuilds
// the index instead of failing for good on the same file.
TEST(CacheFile, content_too_large_for_memory_is_an_error) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#endif
    // A cache file of 64 GiB, sparse: its body cannot be read into memory.
    const ScratchDir dir;
    // A valid header, so that load gets as far as reading the body.
    const std::string huge_file = dir.write("huge", "NVXS\x03");
    {
        // The block closes the file before a child opens it.
        auto file = sys::File::open_read_write(huge_file);
        ASSERT_TRUE(file.ok() && file->set_length(uint64_t{64} << 30).ok());
    }
    for (const char* step : {"reading", "decompression", "decoding"}) {
        // Each step gets a process of its own, so the cap and the memory used by one do not affect
        // the next.
        const int status = kRefusesBeyondMemory.run({step, huge_file});
        if (status == 2) GTEST_SKIP() << "no address-space cap on this system";
        EXPECT_EQ(status, 0) << step;
    }
}

}  // namespace
}  // namespace norvex::cache
