// The one writer of the index data file's layout (mmap_index.hpp), for every producer of the file: a
// producer supplies its sections and its step texts, and the layout orders the sections, aligns them and
// fills the header. Used by mmap_index's own writers and by the file-delta writer (live/file_delta.hpp).
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fnv.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "store/mmap_index.hpp"
#include "sys/files.hpp"

namespace norvex::mmap_index {

inline constexpr size_t kBatchRecords = 8192;

inline uint64_t magic_word() {
    uint64_t word = 0;
    std::memcpy(&word, kIndexMagic.data(), sizeof word);
    return word;
}

// Writes the file section by section. The first failure, named by its step, sticks: every later call
// does nothing, so the writer reads as the list of steps and asks for the outcome once. Once asked to, it
// hashes what it writes from then on, as the store checksums a data file.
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
        else if (hash_) hash_->update(data);
    }

    void start_hash() { hash_.emplace(); }
    std::optional<uint64_t> hash() const { return hash_ ? std::optional<uint64_t>(hash_->value()) : std::nullopt; }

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
    std::optional<Fnv1a64> hash_;
    std::optional<std::string> error_;
};

// The texts of the steps the layout itself takes; the sections' own steps are their writers'.
struct LayoutSteps {
    std::string_view reserve_header;
    std::string_view names_position;
    std::string_view lower_position;
    std::string_view files_position;
    std::string_view dirs_position;
    std::string_view map_position;
    std::string_view path_arena_position;
    std::string_view path_index_position;
    std::string_view length;
    std::string_view header_seek;
    std::string_view header_write;
    std::string_view sync;
};

// The counts the header records for the database.
struct RecordedCounts {
    uint64_t total;
    uint64_t files;
    uint64_t dirs;
};

// The length or record count of each section, for sections that know them before they are written.
struct SectionSizes {
    uint64_t names_len = 0;
    uint64_t lower_len = 0;
    uint64_t file_count = 0;
    uint64_t dir_count = 0;
    uint64_t map_count = 0;
    uint64_t path_arena_len = 0;
    uint64_t path_index_count = 0;
};

// The header of a file whose sections have these sizes, as write_layout places them.
MappedIndexHeader planned_header(const SectionSizes& sizes, const RecordedCounts& counts, double build_secs);

// Sections that know every size and count before the first byte is written.
template <class Sections>
concept PlannedSections = requires(Sections& s) {
    { s.sizes() } -> std::same_as<SectionSizes>;
};

// What a write made: the file's length, and the checksum of its bytes (FNV-1a 64) when its sections were
// planned, so that the header could be written first and every byte hashed in file order as it went out.
struct WrittenIndex {
    uint64_t length = 0;
    std::optional<uint64_t> checksum;
};

// The one place that orders the file's sections and fills its header: the header's room, each section
// where the file position stands when it starts (the arenas each padded to eight), then the header over
// its room. Planned sections get their header first instead, and the file is hashed as it is written; the
// header the write then finds must be the one planned. Sections writes each section through out and gives
// its length or record count; its first failure, or out's, ends the write. Writes everything but the
// final rename.
template <class Sections>
Result<WrittenIndex> write_layout(IndexWriter& out, Sections& sections, const LayoutSteps& steps) {
    static constexpr char kEmptyHeader[kIndexHeaderSize] = {};
    std::optional<MappedIndexHeader> planned;
    if constexpr (PlannedSections<Sections>)
        planned = planned_header(sections.sizes(), sections.recorded_counts(), sections.build_secs());
    MappedIndexHeader h;
    h.magic = magic_word();
    h.version = kIndexVersion;
    std::optional<Error> failure;
    auto place = [&](std::string_view position, uint64_t& offset, uint64_t& size, auto write) {
        if (failure) return;
        offset = out.position(position);
        Result<uint64_t> written = write();
        if (out.error()) failure = make_error(*out.error());
        else if (!written) failure = std::move(written).take_error();
        else size = *written;
    };

    if (planned) {
        out.start_hash();
        // In the header's place, so its failure is the reservation's.
        out.bytes({reinterpret_cast<const char*>(&*planned), sizeof *planned}, steps.reserve_header);
    } else {
        out.bytes({kEmptyHeader, kIndexHeaderSize}, steps.reserve_header);
    }
    place(steps.names_position, h.names_offset, h.names_len, [&] { return sections.names(out); });
    place(steps.lower_position, h.lower_offset, h.lower_len, [&] { return sections.lower_names(out); });
    if (failure) return std::move(*failure);
    out.pad_to_eight();
    place(steps.files_position, h.files_offset, h.file_count, [&] { return sections.files(out); });
    place(steps.dirs_position, h.dirs_offset, h.dir_count, [&] { return sections.dirs(out); });
    place(steps.map_position, h.map_offset, h.map_count, [&] { return sections.dir_map(out); });
    place(steps.path_arena_position, h.path_arena_offset, h.path_arena_len, [&] { return sections.path_arena(out); });
    if (failure) return std::move(*failure);
    out.pad_to_eight();
    place(steps.path_index_position, h.path_index_offset, h.path_index_count, [&] { return sections.path_index(out); });
    if (failure) return std::move(*failure);

    const RecordedCounts counts = sections.recorded_counts();
    h.total_count = counts.total;
    h.recorded_file_count = counts.files;
    h.recorded_dir_count = counts.dirs;
    h.build_secs_bits = std::bit_cast<uint64_t>(sections.build_secs());

    const uint64_t length = out.position(steps.length);
    if (!planned) {
        out.seek_to_start(steps.header_seek);
        out.bytes({reinterpret_cast<const char*>(&h), sizeof h}, steps.header_write);
    } else if (!out.error() && std::memcmp(&h, &*planned, sizeof h) != 0) {
        return make_error("mmap 分段与预先计算的长度不符");
    }
    out.sync_and_close(steps.sync);
    if (out.error()) return make_error(*out.error());
    return WrittenIndex{length, out.hash()};
}

// The texts of the steps around the layout: the target's directory, the temporary file, its final name.
struct FileSteps {
    std::string_view create_dir;
    std::string_view create_temp;
    std::string_view publish;
};

// Creates path's directory and the temporary file of this process beside path (temp_path).
Result<sys::File> create_temp_file(const std::string& path, const FileSteps& steps);

// Moves the temporary file of this process over path.
Result<void> publish_temp_file(const std::string& path, const FileSteps& steps);

// The whole write: temporary file, layout, sync, rename. The target is untouched unless every step
// succeeds; a failed write leaves its temporary file behind.
template <class Sections>
Result<WrittenIndex> write_index_file(const std::string& path, Sections& sections, const FileSteps& file_steps,
                                  const LayoutSteps& layout_steps) {
    auto file = create_temp_file(path, file_steps);
    if (!file) return std::move(file).take_error();
    IndexWriter out(*file);
    auto written = write_layout(out, sections, layout_steps);
    if (!written) return written;
    if (auto published = publish_temp_file(path, file_steps); !published) return std::move(published).take_error();
    return written;
}

}  // namespace norvex::mmap_index
