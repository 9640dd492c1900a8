#include "support/power_cut.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>

namespace norvex::testing {

namespace {

namespace fs = std::filesystem;

// One spelling per path, so that names from different callers compare equal.
std::string normal_path(std::string_view path) {
    std::error_code ec;
    std::string normal = fs::absolute(fs::path(path), ec).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().generic_string(); }

bool within(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// path with its prefix dir replaced by to; path itself when it is not within dir.
std::string moved(const std::string& path, const std::string& dir, const std::string& to) {
    return within(path, dir) ? to + path.substr(dir.size()) : path;
}

fs::file_status status_of(const std::string& path) {
    std::error_code ec;
    return fs::status(path, ec);
}

bool exists(const std::string& path) { return fs::exists(status_of(path)); }

std::optional<uint64_t> file_length(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(status_of(path))) return std::nullopt;
    const uint64_t length = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return length;
}

// The cases a rename is refused in here (a missing source, a kind mismatch, a full directory in the
// way), so that a refused rename is not taken for one that happened.
bool rename_fails(const std::string& from, const std::string& to) {
    const fs::file_status source = status_of(from);
    if (!fs::exists(source) || from == to || !fs::is_directory(status_of(parent_of(to)))) return true;
    const fs::file_status target = status_of(to);
    if (!fs::exists(target)) return false;
    if (fs::is_directory(source) != fs::is_directory(target)) return true;
    std::error_code ec;
    return fs::is_directory(target) && !fs::is_empty(to, ec);
}

// Reading, listing and querying leave the disk as it was, so a cut just before them is the cut after the
// change before them.
bool changes_disk(sys::FileOp op) {
    switch (op) {
        case sys::FileOp::query_status:
        case sys::FileOp::list_directory:
        case sys::FileOp::read:
        case sys::FileOp::seek:
        case sys::FileOp::map: return false;
        default: return true;
    }
}

}  // namespace

PowerCut::PowerCut(const std::string& root) : root_(normal_path(root)) {
    sys::set_fault_hook([this](const sys::FaultSite& site) { return observe(site); });
}

PowerCut::~PowerCut() { sys::set_fault_hook({}); }

void PowerCut::lose_power_after(uint64_t changes) {
    std::lock_guard lock(mutex_);
    changes_left_ = changes;
}

bool PowerCut::power_lost() const {
    std::lock_guard lock(mutex_);
    return power_off_;
}

std::optional<std::string> PowerCut::observe(const sys::FaultSite& site) {
    std::lock_guard lock(mutex_);
    const bool change = changes_disk(site.op);
    if (change && changes_left_ && (*changes_left_)-- == 0) power_off_ = true;
    if (power_off_) return std::string(kPowerOff);
    record(site.op, normal_path(site.path), site.from.empty() ? std::string() : normal_path(site.from));
    return std::nullopt;
}

// Runs before the operation: what it finds on disk is the state the operation starts from.
void PowerCut::record(sys::FileOp op, const std::string& path, const std::string& from) {
    if (!under_root(path) || (!from.empty() && !under_root(from))) return;
    switch (op) {
        case sys::FileOp::create:
        case sys::FileOp::open:
            // Opening for reading and writing creates a missing file, as creating does.
            if (!exists(path)) {
                note_created(path);
                durable_length_[path] = 0;
            }
            note_length(path);
            break;
        case sys::FileOp::link:
            // A second name of bytes already durable: only the name waits for its directory.
            if (!exists(path)) note_created(path);
            break;
        case sys::FileOp::copy:
            // A copy's bytes count from its sync.
            if (!exists(path)) note_created(path);
            durable_length_[path] = 0;
            break;
        case sys::FileOp::write:
        case sys::FileOp::set_length: note_length(path); break;
        case sys::FileOp::sync:
            if (auto length = file_length(path)) durable_length_[path] = *length;
            break;
        case sys::FileOp::create_directories: {
            std::vector<std::string> missing;
            for (std::string dir = path; under_root(dir) && !exists(dir); dir = parent_of(dir)) missing.push_back(dir);
            for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) note_created(*dir);
            break;
        }
        case sys::FileOp::rename: note_renamed(from, path); break;
        case sys::FileOp::remove_tree: note_removed(path); break;
        case sys::FileOp::sync_directory: note_directory_synced(path); break;
        default: break;
    }
}

// A file only keeps what it held at every moment since its last sync.
void PowerCut::note_length(const std::string& path) {
    const std::optional<uint64_t> length = file_length(path);
    if (!length) return;
    auto [it, first_seen] = durable_length_.try_emplace(path, *length);
    if (!first_seen) it->second = std::min(it->second, *length);
}

void PowerCut::note_created(const std::string& path) {
    pending_.push_back(Pending{Change::created, path, {}, {}, {parent_of(path)}, {}});
}

void PowerCut::note_renamed(const std::string& from, const std::string& to) {
    if (rename_fails(from, to)) return;
    // Earlier changes to what the rename replaces keep a name of their own, outside the root, until the
    // rename is undone.
    const std::string replaced_as = "\x01replaced-" + std::to_string(++renames_);
    Pending change{Change::renamed, to, from, snapshot(to), {parent_of(to)}, replaced_as};
    if (parent_of(from) != parent_of(to)) change.unsynced_dirs.push_back(parent_of(from));
    forget_files_under(to);
    std::map<std::string, uint64_t> lengths;
    for (auto& [path, length] : durable_length_) lengths.emplace(moved(path, from, to), length);
    durable_length_ = std::move(lengths);
    relabel(pending_.size(), {{from, to}, {to, replaced_as}});
    pending_.push_back(std::move(change));
}

// The changes before end name their paths as the disk does now, so that a directory synced under its new
// name counts for the names made in it, and an undo finds what it undoes where it is. Each path takes the
// first of the moves it lies within.
void PowerCut::relabel(size_t end, std::initializer_list<std::pair<std::string, std::string>> moves) {
    auto relabeled = [&](std::string& path) {
        for (const auto& [dir, to] : moves) {
            if (!within(path, dir)) continue;
            path = moved(path, dir, to);
            return;
        }
    };
    for (size_t i = 0; i < end; ++i) {
        relabeled(pending_[i].path);
        relabeled(pending_[i].from);
        for (std::string& dir : pending_[i].unsynced_dirs) relabeled(dir);
    }
}

void PowerCut::note_removed(const std::string& path) {
    if (!exists(path)) return;
    pending_.push_back(Pending{Change::removed, path, {}, snapshot(path), {parent_of(path)}, {}});
    forget_files_under(path);
}

void PowerCut::note_directory_synced(const std::string& dir) {
    for (Pending& change : pending_) std::erase(change.unsynced_dirs, dir);
    std::erase_if(pending_, [](const Pending& change) { return change.unsynced_dirs.empty(); });
}

void PowerCut::forget_files_under(const std::string& path) {
    std::erase_if(durable_length_, [&](const auto& entry) { return within(entry.first, path); });
}

bool PowerCut::under_root(const std::string& path) const { return within(path, root_); }

// The files as a power cut would leave them: each cut to its durable length.
std::vector<PowerCut::Node> PowerCut::snapshot(const std::string& path) const {
    std::vector<Node> nodes;
    auto add = [&](const std::string& file, std::string relative) {
        if (fs::is_directory(status_of(file))) {
            nodes.push_back(Node{std::move(relative), true, {}});
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (auto durable = durable_length_.find(file); durable != durable_length_.end() && durable->second < bytes.size())
            bytes.resize(durable->second);
        nodes.push_back(Node{std::move(relative), false, std::move(bytes)});
    };
    if (!exists(path)) return nodes;
    add(path, "");
    if (!fs::is_directory(status_of(path))) return nodes;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        add(it->path().string(), it->path().lexically_relative(path).string());
    return nodes;
}

void PowerCut::restore(const std::string& path, const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
        const fs::path target = node.relative.empty() ? fs::path(path) : fs::path(path) / node.relative;
        if (node.directory) {
            fs::create_directory(target);
        } else {
            std::ofstream(target, std::ios::binary | std::ios::trunc).write(node.bytes.data(),
                                                                            static_cast<std::streamsize>(node.bytes.size()));
        }
    }
}

void PowerCut::undo(const Pending& change) {
    switch (change.change) {
        case Change::created: fs::remove_all(change.path); break;
        case Change::renamed:
            // Gone when a later removal of it became durable while the rename did not.
            if (exists(change.path)) fs::rename(change.path, change.from);
            restore(change.path, change.replaced);
            break;
        case Change::removed:
            fs::remove_all(change.path);
            restore(change.path, change.replaced);
            break;
    }
}

// Contents first, under the names the files have now; then the names, the latest change first, so that
// each undo meets the disk as its change left it.
void PowerCut::power_cut() {
    std::lock_guard lock(mutex_);
    for (const auto& [path, length] : durable_length_) {
        const std::optional<uint64_t> now = file_length(path);
        if (now && *now > length) fs::resize_file(path, length);
    }
    for (size_t i = pending_.size(); i-- > 0;) {
        const Pending& change = pending_[i];
        // Changes to what a durable rename replaced are moot: that is gone for good.
        if (!under_root(change.path) || (!change.from.empty() && !under_root(change.from))) continue;
        undo(change);
        if (change.change == Change::renamed) relabel(i, {{change.path, change.from}, {change.replaced_as, change.path}});
    }
    pending_.clear();
    durable_length_.clear();
    changes_left_.reset();
    power_off_ = false;
}

}  // namespace norvex::testing
