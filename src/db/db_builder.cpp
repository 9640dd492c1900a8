/*
 * Turns entries that arrive one by one into a finished database. add() appends raw names and
 * entries and records directory numbers; finish() then lays out the lower-case names, builds the
 * directory paths and records the counts. That order is required, because the path step reads the
 * lower-case names and the number map. Names are laid out in two parallel passes, one that
 * measures and one that writes.
 */
#include "db/db_builder.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "db/path_index.hpp"

namespace norvex {

namespace {

constexpr size_t kLowerChunk = 16384;
constexpr uint64_t kArenaLimit = uint64_t{1} << 32;

}  // namespace

// The entries must all be in place, and a lowerer must return the same size for an entry in both
// passes, since the second writes into room measured by the first.
Result<void> lay_out_lower_names(MftDatabase& db, const std::function<std::unique_ptr<EntryLowerer>()>& make_lowerer) {
    const size_t file_count = db.files.size();
    const size_t count = file_count + db.dirs.size();
    auto entry = [&](size_t i) -> CompactEntry& { return i < file_count ? db.files[i] : db.dirs[i - file_count]; };
    auto chunk_end = [&](size_t c) { return std::min(count, (c + 1) * kLowerChunk); };

    // Each chunk's lower-case bytes are counted first, so that every chunk knows where its names go and the
    // arena is sized once: an arena grown past a guess would be held twice while it is copied.
    const size_t chunks = (count + kLowerChunk - 1) / kLowerChunk;
    // Chunk c stores its size in slot c + 1 and slot 0 stays zero, so the running sum turns sizes
    // into starts: sizes 10 and 7 become 0, 10, 17, where 17 is the arena size.
    std::vector<uint64_t> chunk_start(chunks + 1, 0);
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        const auto lowerer = make_lowerer();
        uint64_t bytes = 0;
        for (size_t i = c * kLowerChunk; i < chunk_end(c); ++i) bytes += lowerer->prepare(entry(i), i);
        chunk_start[c + 1] = bytes;
    });
    std::partial_sum(chunk_start.begin(), chunk_start.end(), chunk_start.begin());
    if (chunk_start.back() > kArenaLimit) return make_error(std::string(kArenaTooLarge));

    db.names_lower.resize(chunk_start.back());
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        const auto lowerer = make_lowerer();
        uint64_t at = chunk_start[c];
        for (size_t i = c * kLowerChunk; i < chunk_end(c); ++i) {
            CompactEntry& e = entry(i);
            // Prepared again because write() emits the form prepared last, and the first pass's
            // lowerers are gone.
            const size_t size = lowerer->prepare(e, i);
            lowerer->write(db.names_lower.data() + at);
            e.lower_offset = static_cast<uint32_t>(at);
            e.lower_len = static_cast<uint16_t>(std::min<size_t>(size, 65535));
            // Advances by the full size, not the clamped length, to stay in step with the measured
            // starts.
            at += size;
        }
    });
    return {};
}

Result<void> fill_lower_names(MftDatabase& db) {
    class Lowerer final : public EntryLowerer {
    public:
        explicit Lowerer(std::string_view names) : names_(names) {}
        size_t prepare(const CompactEntry& e, size_t) override {
            return lowerer_.prepare(names_.substr(e.name_offset, e.name_len));
        }
        void write(char* out) const override { lowerer_.write(out); }

    private:
        std::string_view names_;
        NameLowerer lowerer_;
    };
    const std::string_view names(db.names.data(), db.names.size());
    return lay_out_lower_names(db, [&] { return std::make_unique<Lowerer>(names); });
}

Result<void> fill_dir_paths(MftDatabase& db, char separator) {
    auto paths = build_dir_path_index(db.dirs, db.dir_by_frn, {db.names_lower.data(), db.names_lower.size()}, separator);
    if (!paths) return std::move(paths).take_error();
    db.dir_path_arena = std::move(paths->arena);
    db.dir_path_index = std::move(paths->index);
    return {};
}

// The size check comes before any change, so a failed add leaves the builder as it was.
Result<void> MftDatabaseBuilder::add(uint64_t frn, uint64_t parent_frn, std::string_view name, bool is_dir) {
    MftDatabase& db = *db_;
    if (db.names.size() + name.size() > (uint64_t{1} << 32)) return make_error(std::string(kArenaTooLarge));
    CompactEntry e;
    e.frn = frn;
    e.parent_frn = parent_frn;
    e.name_offset = static_cast<uint32_t>(db.names.size());
    e.name_len = static_cast<uint16_t>(std::min<size_t>(name.size(), 65535));
    db.names.insert(db.names.end(), name.begin(), name.end());
    if (is_dir) {
        // When a directory number comes twice, both entries stay in dirs but the map gives the
        // later one, so children resolve to that.
        db.dir_by_frn.insert_or_assign(frn, static_cast<uint32_t>(db.dirs.size()));
        db.dirs.push_back(e);
    } else {
        db.files.push_back(e);
    }
    return {};
}

Result<std::shared_ptr<MftDatabase>> MftDatabaseBuilder::finish(char separator, double elapsed_secs) {
    // The database is taken out and replaced before the steps that can fail, so the builder is
    // empty and usable after an error too, and the partly built database is dropped.
    std::shared_ptr<MftDatabase> db = std::move(db_);
    db_ = std::make_shared<MftDatabase>();
    if (auto lower = fill_lower_names(*db); !lower) return std::move(lower).take_error();
    if (auto paths = fill_dir_paths(*db, separator); !paths) return std::move(paths).take_error();
    db->record_counts();
    db->elapsed_secs_ = elapsed_secs;
    return db;
}

}  // namespace norvex
