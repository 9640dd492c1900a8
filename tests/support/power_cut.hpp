// A machine that can lose power, for tests that must prove a write durable. A killed process leaves its
// writes in the page cache, so only a power cut shows a missing sync: this double watches the file layer
// through its fault hook (sys/fault.hpp) and, on power_cut(), puts the files under its root into a state
// the disk could hold after the power went off:
//   - every file is cut back to its length at its last sync (or at the last shrink since);
//   - a copy (sys/file_copies.hpp) holds nothing until it is synced;
//   - creations (files, directories, hard links, copies), renames and removals whose parent directory was not synced
//     since are undone, the latest first; a rename needs both directories synced, and a directory's
//     sync counts for the names in it whatever the directory is called by then.
// Overwrites inside the synced length are not modelled: the writers under test never overwrite in place.
//
// The double owns the process's fault hook while it lives, so only one exists at a time. Everything
// under root when it is made counts as durable. Thread-safe: file operations may run on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/fault.hpp"

namespace norvex::testing {

class PowerCut {
public:
    // The text of an operation refused because the power is off.
    static constexpr std::string_view kPowerOff = "the power is off (os error 5)";

    explicit PowerCut(const std::string& root);
    ~PowerCut();
    PowerCut(const PowerCut&) = delete;
    PowerCut& operator=(const PowerCut&) = delete;

    // Lets `changes` more operations that change the disk (anything but reading, listing and querying)
    // run, then turns the power off: from the next change on, every operation is refused with kPowerOff.
    // The code under test runs on without touching the disk, as if it had stopped there.
    void lose_power_after(uint64_t changes);

    // Whether the power went off since it last came back.
    bool power_lost() const;

    // Drops what was not durable, then brings the power back: operations run again, and what the disk
    // holds now counts as durable.
    void power_cut();

private:
    // One file or directory of what a rename over a path or a removal took away: the path itself first,
    // a directory's entries after their directory.
    struct Node {
        std::string relative;
        bool directory = false;
        std::string bytes;
    };

    enum class Change : uint8_t { created, renamed, removed };

    // A name change not yet durable. path is the created, removed or renamed-to path; replaced is what
    // a rename or removal took away from it; replaced_as is the name earlier changes use for what a
    // rename replaced, for as long as the rename stands.
    struct Pending {
        Change change;
        std::string path;
        std::string from;
        std::vector<Node> replaced;
        std::vector<std::string> unsynced_dirs;
        std::string replaced_as;
    };

    std::optional<std::string> observe(const sys::FaultSite& site);
    void record(sys::FileOp op, const std::string& path, const std::string& from);
    void note_length(const std::string& path);
    void note_created(const std::string& path);
    void note_renamed(const std::string& from, const std::string& to);
    void note_removed(const std::string& path);
    void note_directory_synced(const std::string& dir);
    std::vector<Node> snapshot(const std::string& path) const;
    static void restore(const std::string& path, const std::vector<Node>& nodes);
    static void undo(const Pending& change);
    void relabel(size_t end, std::initializer_list<std::pair<std::string, std::string>> moves);
    void forget_files_under(const std::string& path);
    bool under_root(const std::string& path) const;

    mutable std::mutex mutex_;
    std::string root_;
    // The length each file the code touched can be trusted to have, by its current path.
    std::map<std::string, uint64_t> durable_length_;
    std::vector<Pending> pending_;
    uint64_t renames_ = 0;
    std::optional<uint64_t> changes_left_;
    bool power_off_ = false;
};

}  // namespace norvex::testing
