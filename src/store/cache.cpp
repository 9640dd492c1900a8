#include "store/cache.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "store/cache_encoding.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex::cache {

namespace {

constexpr int kCompressionLevel = 3;
constexpr unsigned kMaxCompressionWorkers = 8;
constexpr size_t kHeaderSize = 5;
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr uint64_t kMaxRatio = 64;
// Tiny bodies (an empty database, a few entries) carry more frame overhead than content; below this any
// ratio is allowed.
constexpr uint64_t kSmallDecodedSize = uint64_t{1} << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return s > 0 ? s : 0;
}

double mebibytes(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

struct CStreamFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DStreamFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One frame, fed as a stream so that the frame header carries no content size, as the format has it.
// Blocks are compressed by several workers where the library can; the result is still one frame.
Result<std::string> compress(std::string_view input) {
    std::unique_ptr<ZSTD_CCtx, CStreamFree> ctx(ZSTD_createCCtx());
    if (!ctx) return make_error("cannot create a compression context");
    if (const size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kCompressionLevel); ZSTD_isError(rc))
        return make_error(ZSTD_getErrorName(rc));
    const auto workers = static_cast<int>(std::min(std::thread::hardware_concurrency(), kMaxCompressionWorkers));
    (void)ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, workers);  // refused by a single-threaded library
    std::string out;
    out.resize(ZSTD_compressBound(input.size()) + ZSTD_CStreamOutSize());
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    while (in.pos < in.size) {
        const size_t rc = ZSTD_compressStream2(ctx.get(), &output, &in, ZSTD_e_continue);
        if (ZSTD_isError(rc)) return make_error(ZSTD_getErrorName(rc));
    }
    ZSTD_inBuffer empty{nullptr, 0, 0};
    for (;;) {
        const size_t remaining = ZSTD_compressStream2(ctx.get(), &output, &empty, ZSTD_e_end);
        if (ZSTD_isError(remaining)) return make_error(ZSTD_getErrorName(remaining));
        if (remaining == 0) break;
        if (output.pos == output.size) {
            out.resize(out.size() + ZSTD_CStreamOutSize());
            output.dst = out.data();
            output.size = out.size();
        }
    }
    out.resize(output.pos);
    return out;
}

std::string size_limit_text(uint64_t max_size) {
    return "decompressed data exceeds the limit of " + std::to_string(max_size) + " bytes";
}

Result<std::string> decompress_frames(std::string_view input, uint64_t max_size) {
    std::unique_ptr<ZSTD_DCtx, DStreamFree> ctx(ZSTD_createDCtx());
    if (!ctx) return make_error("cannot create a decompression context");
    std::string out;
    // The frames' block count bounds their content closely; one allocation then usually suffices. Only
    // address space is reserved: pages are written as the output grows into them.
    if (const uint64_t bound = ZSTD_decompressBound(input.data(), input.size()); bound != ZSTD_CONTENTSIZE_ERROR)
        out.reserve(std::min(bound, max_size));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    size_t frame_open = 0;
    while (in.pos < in.size || frame_open != 0) {
        if (out.size() > max_size) return make_error(size_limit_text(max_size));
        // At most doubling, and at most one byte past the limit: that byte tells output over the limit.
        const size_t grow = std::min<uint64_t>(std::max<size_t>(ZSTD_DStreamOutSize(), out.size()), max_size - out.size() + 1);
        const size_t before = out.size();
        out.resize(before + grow);
        ZSTD_outBuffer output{out.data() + before, grow, 0};
        const size_t consumed_before = in.pos;
        frame_open = ZSTD_decompressStream(ctx.get(), &output, &in);
        if (ZSTD_isError(frame_open)) return make_error(ZSTD_getErrorName(frame_open));
        out.resize(before + output.pos);
        const bool stalled = in.pos == consumed_before && output.pos == 0;
        if (stalled && in.pos == in.size) return make_error("incomplete frame");
    }
    if (out.size() > max_size) return make_error(size_limit_text(max_size));
    return out;
}

}  // namespace

uint64_t decoded_size_limit(uint64_t compressed) {
    if (compressed > kMaxDecodedSize / kMaxRatio) return kMaxDecodedSize;
    return std::max(compressed * kMaxRatio, kSmallDecodedSize);
}

// A body that claims more content than memory holds is a bad cache like any other: the caller rebuilds.
Result<std::string> decompress_body(std::string_view input, uint64_t max_size) {
    try {
        return decompress_frames(input, max_size);
    } catch (const std::bad_alloc&) {
        return make_error("decompressed data does not fit in memory");
    }
}

namespace {

std::string temporary_path_for(const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    return path + ".tmp-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(counter++);
}

// The file, written whole under a temporary name and moved over path; the temporary never outlives a
// failure.
Result<void> write_atomically(const std::string& path, std::string_view body) {
    const std::string temporary = temporary_path_for(path);
    auto file = sys::File::create(temporary);
    if (!file) return make_error("创建文件失败: " + file.error());
    auto written = [&]() -> Result<void> {
        std::array<char, kHeaderSize> header{kMagic[0], kMagic[1], kMagic[2], kMagic[3], static_cast<char>(kVersion)};
        if (auto r = file->write_all(std::string_view(header.data(), header.size())); !r) return r;
        if (auto r = file->write_all(body); !r) return r;
        if (auto r = file->sync(); !r) return r;
        return file->close();
    }();
    if (!written) {
        (void)file->close();
        (void)sys::remove_tree(temporary);
        return make_error("写入失败: " + written.error());
    }
    // Renaming is what creates the file under its real name, so its failure reads as a failed creation.
    if (auto renamed = sys::publish_rename(temporary, path); !renamed) {
        (void)sys::remove_tree(temporary);
        return make_error("创建文件失败: " + renamed.error());
    }
    return {};
}

// Reads until buffer is full or the file ends; returns how many bytes were read.
Result<size_t> read_up_to(sys::File& file, std::span<char> buffer) {
    size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = file.read_some(buffer.subspan(filled));
        if (!n) return std::move(n).take_error();
        if (*n == 0) break;
        filled += *n;
    }
    return filled;
}

// Sized by the file's length when it is known (one byte more, to meet the end in the same pass), and
// read on in chunks should the file be longer than that.
Result<std::string> read_chunks(sys::File& file) {
    std::string bytes;
    size_t want = kReadChunk;
    if (auto length = file.length(); length && *length > kHeaderSize) want = static_cast<size_t>(*length - kHeaderSize + 1);
    for (;;) {
        const size_t before = bytes.size();
        bytes.resize(before + want);
        auto n = read_up_to(file, std::span<char>(bytes.data() + before, want));
        if (!n) return std::move(n).take_error();
        bytes.resize(before + *n);
        if (*n < want) return bytes;
        want = kReadChunk;
    }
}

// A file larger than memory is a bad cache like any other: the caller rebuilds.
Result<std::string> read_rest(sys::File& file) {
    try {
        return read_chunks(file);
    } catch (const std::bad_alloc&) {
        return make_error("the file does not fit in memory");
    }
}

}  // namespace

Result<void> save(const MftDatabase& db, const std::string& path) {
    const auto t0 = Clock::now();
    const std::string encoded = encode_database(db);
    auto body = compress(encoded);
    if (!body) return make_error("压缩失败: " + body.error());
    if (const std::string parent = sys::parent_path(path); !parent.empty())
        if (auto created = sys::create_directories(parent); !created) return make_error("创建目录失败: " + created.error());
    if (auto written = write_atomically(path, *body); !written) return written;
    std::printf("缓存已保存: %.1fMB -> %.1fMB (压缩率 %.0f%%), 耗时 %.2fs\n", mebibytes(encoded.size()), mebibytes(body->size()),
                static_cast<double>(body->size()) / static_cast<double>(encoded.size()) * 100.0, seconds_since(t0));
    std::fflush(stdout);
    return {};
}

Result<MftDatabase> load(const std::string& path) {
    const auto t0 = Clock::now();
    auto file = sys::File::open_read(path);
    if (!file) return make_error("打开缓存失败: " + file.error());
    std::array<char, kHeaderSize> header{};
    auto got = read_up_to(*file, header);
    if (!got) return make_error("读取头部失败: " + got.error());
    if (*got < kHeaderSize) return make_error("读取头部失败: unexpected end of file");
    if (std::string_view(header.data(), kMagic.size()) != kMagic) return make_error("无效的缓存文件");
    const auto version = static_cast<uint8_t>(header[4]);
    if (version != kVersion)
        return make_error("缓存版本不匹配: 期望 " + std::to_string(kVersion) + ", 实际 " + std::to_string(version));
    auto body = read_rest(*file);
    if (!body) return make_error("读取失败: " + body.error());
    (void)file->close();
    auto encoded = decompress_body(*body, decoded_size_limit(body->size()));
    if (!encoded) return make_error("解压失败: " + encoded.error());
    body->clear();
    auto db = decode_database(*encoded);
    if (!db) return make_error("反序列化失败: " + db.error());
    db->elapsed_secs_ = seconds_since(t0);
    std::printf("缓存已加载: %" PRIu64 " 条目 (%" PRIu64 " 文件, %" PRIu64 " 目录), 耗时 %.2fs\n", db->total_count_,
                db->file_count_, db->dir_count_, db->elapsed_secs_);
    std::fflush(stdout);
    return db;
}

}  // namespace norvex::cache
