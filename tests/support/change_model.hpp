// A volume's tree held as a plain list of live entries, changed at random the way a change journal reports
// it: creates, deletes of files and empty directories, renames and moves (some without their old name),
// second names for a file number, metadata changes; optionally only files change, without second names, and a
// deleted file's number comes back for a new file, as NTFS reuses record numbers. Each batch comes with the tree it leads to, from
// which a database can be built afresh to compare an overlay with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/test_db.hpp"
#include "volume/journal_changes.hpp"

namespace norvex::testing {

// What a model's batches may change.
struct ChangeMix {
    bool directories = true;    // directories are created, deleted, renamed and touched too
    bool reuse_numbers = false;  // a new file may take the number of a deleted one
    bool second_names = true;    // a new file may be a second name of a file number in use
};

class ChangeModel {
public:
    static constexpr uint64_t kRoot = 5;
    using Mix = ChangeMix;

    explicit ChangeModel(uint64_t seed, Mix mix = {}) : random_(seed), mix_(mix) {
        entries_.push_back({kRoot, kRoot, ".", true});
    }

    const std::vector<TestEntry>& entries() const { return entries_; }

    std::shared_ptr<MftDatabase> database() const { return make_db(entries_, '\\'); }

    // Adds `count` entries without reporting them, to make up a base.
    void grow(int count) {
        for (int i = 0; i < count; ++i) entries_.push_back(new_entry(chance(3)));
    }

    std::vector<UsnChange> next_batch(int size) {
        std::vector<UsnChange> batch;
        while (static_cast<int>(batch.size()) < size) {
            if (auto change = next_change()) batch.push_back(std::move(*change));
        }
        return batch;
    }

private:
    static constexpr const char* kWords[] = {"Docs", "src", "report", "Photo", "tree", "notes", "a", "Ab"};
    static constexpr const char* kExtensions[] = {"", ".txt", ".TXT", ".cpp", ".jpg"};

    bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    std::string new_name(bool is_dir) {
        std::string name = kWords[pick(std::size(kWords))];
        name += "-" + std::to_string(next_name_++);
        if (!is_dir) name += kExtensions[pick(std::size(kExtensions))];
        return name;
    }

    std::vector<size_t> indexes(bool dirs) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].is_dir == dirs && entries_[i].frn != kRoot) out.push_back(i);
        return out;
    }

    uint64_t random_dir() {
        auto dirs = indexes(true);
        return dirs.empty() || chance(4) ? kRoot : entries_[dirs[pick(dirs.size())]].frn;
    }

    TestEntry new_entry(bool is_dir) { return {next_frn_++, random_dir(), new_name(is_dir), is_dir}; }

    size_t count_frn(uint64_t frn) const {
        return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const TestEntry& e) { return e.frn == frn; }));
    }

    bool has_children(uint64_t frn) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const TestEntry& e) { return e.parent_frn == frn && e.frn != frn; });
    }

    bool below(uint64_t dir, uint64_t ancestor) const {
        for (int depth = 0; depth < 10000 && dir != kRoot; ++depth) {
            if (dir == ancestor) return true;
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TestEntry& e) { return e.is_dir && e.frn == dir; });
            if (it == entries_.end()) return false;
            dir = it->parent_frn;
        }
        return false;
    }

    std::optional<UsnChange> next_change() {
        switch (pick(7)) {
            case 0:
            case 1: {
                TestEntry e = new_entry(chance(3) && mix_.directories);
                auto files = indexes(false);
                // A second name for a file number already in use.
                if (!e.is_dir && mix_.second_names && !files.empty() && chance(5)) e.frn = entries_[files[pick(files.size())]].frn;
                else if (!e.is_dir && mix_.reuse_numbers && !freed_.empty() && chance(2)) {
                    e.frn = freed_.back();
                    freed_.pop_back();
                }
                entries_.push_back(e);
                return UsnChange{UsnChange::Create{e.frn, e.parent_frn, e.name, e.is_dir}};
            }
            case 2: {
                const bool dirs = chance(3) && mix_.directories;
                auto candidates = indexes(dirs);
                if (candidates.empty()) return std::nullopt;
                const size_t i = candidates[pick(candidates.size())];
                const TestEntry e = entries_[i];
                if (dirs && has_children(e.frn)) return std::nullopt;
                entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
                if (mix_.reuse_numbers && !dirs && count_frn(e.frn) == 0) freed_.push_back(e.frn);
                return UsnChange{UsnChange::Delete{e.frn, e.parent_frn, e.name, e.is_dir}};
            }
            case 3:
            case 4: {
                const bool dirs = chance(3) && mix_.directories;
                auto candidates = indexes(dirs);
                if (candidates.empty()) return std::nullopt;
                TestEntry& e = entries_[candidates[pick(candidates.size())]];
                const uint64_t new_parent = chance(2) ? e.parent_frn : random_dir();
                if (dirs && (new_parent == e.frn || below(new_parent, e.frn))) return std::nullopt;
                UsnChange::Rename r{e.frn, e.parent_frn, e.name, new_parent, new_name(dirs), dirs};
                // The journal may lose the old half; a file number with two names then cannot be resolved.
                if (chance(4) && (dirs || count_frn(e.frn) == 1)) {
                    r.old_parent_frn = 0;
                    r.old_name = "";
                }
                e.parent_frn = new_parent;
                e.name = std::string(r.new_name.view());
                return UsnChange{std::move(r)};
            }
            case 5: {
                // The old half lost for a rename the tree already shows.
                auto candidates = indexes(false);
                if (candidates.empty()) return std::nullopt;
                const TestEntry& e = entries_[candidates[pick(candidates.size())]];
                return UsnChange{UsnChange::Rename{e.frn, 0, "", e.parent_frn, e.name, false}};
            }
            default: {
                if (!mix_.directories) {
                    auto files = indexes(false);
                    if (files.empty()) return std::nullopt;
                    const TestEntry& e = entries_[files[pick(files.size())]];
                    return UsnChange{UsnChange::Metadata{e.frn, e.parent_frn, e.name, false}};
                }
                const TestEntry& e = entries_[pick(entries_.size())];
                return UsnChange{UsnChange::Metadata{e.frn, e.parent_frn, e.name, e.is_dir}};
            }
        }
    }

    std::mt19937_64 random_;
    Mix mix_;
    std::vector<TestEntry> entries_;
    std::vector<uint64_t> freed_;  // numbers of deleted files, free for reuse
    uint64_t next_frn_ = 100;
    uint64_t next_name_ = 0;
};

}  // namespace norvex::testing
