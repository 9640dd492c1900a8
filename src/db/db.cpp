/*
 * Derives lookup tables for scans from a database's contiguous storage and gives the in-memory
 * database its range-checked accessors. Each derived table starts from flat_view() and comes out
 * empty, or the fact false, when there is none. The run table is built on top of the parent table,
 * so asking for runs also builds and keeps the parents. The tables are cached on first use, so the
 * storage must be complete before the first call; later changes to the vectors would not reach
 * them.
 */
#include "db/db.hpp"

#include <algorithm>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace norvex {

void throw_range_error(const char* what) {
    throw InvariantError(std::string("internal error: ") + what + " range outside its arena");
}

namespace {

std::string_view view(const std::vector<char>& bytes) { return {bytes.data(), bytes.size()}; }

const CompactEntry& checked_entry(const std::vector<CompactEntry>& entries, uint64_t index, const char* what) {
    if (index >= entries.size()) throw InvariantError(std::string("internal error: ") + what + " index out of range");
    return entries[index];
}

// Gaps are allowed, overlaps and backward steps are not: ranges (0, 3) and (3, 2) leave end at 5,
// so a next offset of 4 fails. As end never decreases, comparing the last one with the arena size
// covers all entries. The sum is taken in 64 bits because a 32-bit offset plus a length can pass 4
// GiB.
bool lower_ranges_ascend(std::span<const CompactEntry> entries, uint64_t arena_size) {
    uint64_t end = 0;
    for (const CompactEntry& e : entries) {
        if (e.lower_offset < end) return false;
        end = uint64_t{e.lower_offset} + e.lower_len;
    }
    return end <= arena_size;
}

}  // namespace

bool SearchDatabase::lower_names_in_entry_order() const {
    return lower_in_entry_order_.get([this] {
        const auto v = flat_view();
        // Files and directories are checked apart, each starting again from offset 0, so a file's
        // range may overlap a directory's without failing the test.
        return v && lower_ranges_ascend(v->files, v->names_lower.size()) &&
               lower_ranges_ascend(v->dirs, v->names_lower.size());
    });
}

std::span<const uint32_t> SearchDatabase::file_parent_dirs() const {
    return file_parent_dirs_.get([this] {
        std::vector<uint32_t> parents;
        const auto v = flat_view();
        if (!v) return parents;
        parents.resize(v->files.size());
        // Each index writes its own slot of the presized vector, so the tasks need no lock. An
        // exception thrown inside leaves get() before anything is stored, so the next call builds
        // again.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, parents.size(), 16384), [&](const auto& r) {
            for (size_t i = r.begin(); i < r.end(); ++i) {
                const auto d = dir_index_by_frn(v->files[i].parent_frn);
                // A number map that names a directory the database does not have is broken.
                if (d && *d >= v->dirs.size()) throw InvariantError("internal error: directory index out of range");
                parents[i] = d.value_or(kNoParentDir);
            }
        });
        return parents;
    });
}

std::span<const FileRun> SearchDatabase::file_runs() const {
    return file_runs_.get([this] {
        std::vector<FileRun> runs;
        const auto v = flat_view();
        // This runs while the run table is being built, before that table's mutex is taken, and
        // the parent table has a mutex of its own.
        const std::span<const uint32_t> parents = file_parent_dirs();
        // A run's first is 32 bits wide and the closing run stores the file count itself, so the
        // count has to fit as well.
        if (!v || v->files.size() >= UINT32_MAX) return runs;
        // Cut in pieces built in parallel; a run that a cut splits is two runs, which is only a little slower.
        constexpr size_t kPiece = 65536;
        const size_t pieces = (v->files.size() + kPiece - 1) / kPiece;
        std::vector<std::vector<FileRun>> built(pieces);
        tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const auto& r) {
            for (size_t piece = r.begin(); piece < r.end(); ++piece) {
                std::vector<FileRun>& local = built[piece];
                const size_t end = std::min(v->files.size(), (piece + 1) * kPiece);
                // Tells a run of deleted files from a run of live files without a parent
                // directory, as both carry kNoParentDir.
                bool run_deleted = false;
                for (size_t i = piece * kPiece; i < end; ++i) {
                    const CompactEntry& e = v->files[i];
                    const bool deleted = entry_is_deleted(e);
                    const uint32_t parent = deleted ? kNoParentDir : parents[i];
                    // Parents 5, 5, then a deleted file, then two live files without a parent give
                    // runs starting at 0, 2 and 3.
                    if (local.empty() || local.back().parent != parent || deleted != run_deleted)
                        local.push_back(FileRun{static_cast<uint32_t>(i), parent, 0, 0});
                    run_deleted = deleted;
                    if (deleted) continue;
                    FileRun& run = local.back();
                    const std::string_view name = checked_slice(v->names_lower, e.lower_offset, e.lower_len, "lower-case name");
                    // In "a-b1.txt" the words start at a, b and t: the digit follows a letter, so
                    // it starts none. Bytes of 0x80 and above are no ASCII letters, so whatever
                    // follows one counts as a word start.
                    bool word_start = true;
                    for (const char c : name) {
                        const auto b = static_cast<unsigned char>(c);
                        run.name_classes |= byte_class_bit(b);
                        if (word_start) run.word_start_classes |= byte_class_bit(b);
                        word_start = !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
                    }
                }
            }
        });
        // Starts at 1 for the closing run. The table is kept at roughly four files or more per
        // run: with 100 files, 25 runs plus the closing one pass (104 against 104), and 26 runs do
        // not. Without files only the closing run remains, with first 0.
        size_t total = 1;
        for (const auto& local : built) total += local.size();
        // Short runs cost more to read than the files they stand for.
        if (total * 4 > v->files.size() + 4) return runs;
        runs.reserve(total);
        // Pieces are joined in index order, which keeps first ascending over the whole table.
        for (const auto& local : built) runs.insert(runs.end(), local.begin(), local.end());
        runs.push_back(FileRun{static_cast<uint32_t>(v->files.size()), kNoParentDir, 0, 0});
        return runs;
    });
}

std::span<const uint16_t> SearchDatabase::dir_separator_counts(char separator) const {
    // Only two tables exist, so any other character would otherwise be counted into the backslash
    // table and stay there.
    if (separator != '/' && separator != '\\') throw InvariantError("internal error: unknown path separator");
    return (separator == '/' ? slash_counts_ : backslash_counts_).get([&] {
        std::vector<uint16_t> counts;
        const auto v = flat_view();
        if (!v) return counts;
        counts.resize(v->dir_path_index.size());
        tbb::parallel_for(tbb::blocked_range<size_t>(0, counts.size(), 16384), [&](const auto& r) {
            for (size_t d = r.begin(); d < r.end(); ++d) {
                const DirPathSpan& span = v->dir_path_index[d];
                const std::string_view path = checked_slice(v->dir_path_arena, span.offset, span.length, "directory path");
                // The cast loses nothing, as a path's length is itself 16 bits.
                counts[d] = static_cast<uint16_t>(std::count(path.begin(), path.end(), separator));
            }
        });
        return counts;
    });
}

CompactEntry MftDatabase::file_entry(uint64_t index) const { return checked_entry(files, index, "file"); }

CompactEntry MftDatabase::dir_entry(uint64_t index) const { return checked_entry(dirs, index, "directory"); }

std::string_view MftDatabase::name(const CompactEntry& entry) const {
    return checked_slice(view(names), entry.name_offset, entry.name_len, "name");
}

std::string_view MftDatabase::name_lower(const CompactEntry& entry) const {
    return checked_slice(view(names_lower), entry.lower_offset, entry.lower_len, "lower-case name");
}

std::string_view MftDatabase::dir_path_lower_at(uint32_t dir_index) const {
    // The bound is the path index, not dirs: until fill_dir_paths has run, the path index of a
    // newly built database is empty and every index throws.
    if (dir_index >= dir_path_index.size()) throw InvariantError("internal error: directory path index out of range");
    const DirPathSpan& span = dir_path_index[dir_index];
    return checked_slice(view(dir_path_arena), span.offset, span.length, "directory path");
}

// The spans and views point into the vectors, so they hold only while the database lives and its
// vectors are not resized.
std::optional<FlatView> MftDatabase::flat_view() const {
    return FlatView{files, dirs, view(names), view(names_lower), view(dir_path_arena), dir_path_index};
}

uint64_t MftDatabase::memory_bytes() const {
    return names.capacity() + names_lower.capacity() + (files.capacity() + dirs.capacity()) * sizeof(CompactEntry) +
           dir_by_frn.memory_bytes() + dir_path_arena.capacity() + dir_path_index.capacity() * sizeof(DirPathSpan);
}

// Entries flagged deleted are counted too. The counts do not follow the vectors, so this must run
// after the last entry is added.
void MftDatabase::record_counts() {
    file_count_ = files.size();
    dir_count_ = dirs.size();
    total_count_ = file_count_ + dir_count_;
}

}  // namespace norvex
