/*
 * Builds a name database in memory from a seeded random generator, without touching the disk. One
 * of two builders, shallow or deep, decides the tree's form and passes each entry to TreeWriter,
 * which numbers it and hands it to the database builder. The number returned for a directory is
 * the parent number for its children, so a directory has to be added before its contents. The
 * builders run until the writer reports that it is full, and finish then turns the entries into
 * the database.
 */
#include "synthetic_tree.hpp"

#include <array>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db_builder.hpp"

namespace norvex::bench {

namespace {

constexpr std::array<const char*, 24> kStems = {
    "report", "invoice", "photo", "IMG", "notes", "Budget", "readme", "index", "main", "config", "draft", "Résumé",
    "backup", "test", "data", "setup", "font", "icon", "Übersicht", "render", "schedule", "写真", "video", "module"};
constexpr std::array<const char*, 16> kExtensions = {".txt", ".pdf", ".jpg", ".png", ".cpp", ".h",  ".js",  ".json",
                                                     ".md",  ".doc", ".xls", ".mp4", ".zip", ".log", ".py", ""};
constexpr std::array<const char*, 16> kDirNames = {"src", "Documents", "Pictures", "node_modules", "lib", "build",
                                                   "Projects", "cache", "assets", "2024", "Downloads", "include",
                                                   "tests", "vendor", "Archive", "Música"};

// The deep shape's directory words: few, so that each one recurs along many paths.
constexpr std::array<const char*, 30> kDeepDirNames = {
    "lib",    "core",      "util",     "docs",   "build",   "include", "test",   "assets",   "data",     "config",
    "common", "internal",  "scripts",  "2023",   "report",  "vendor",  "Übung",  "node_modules", "api", "models",
    "views",  "resources", "images",   "fixtures", "examples", "tools", "bin",   "pkg",      "web",      "Utils"};

class TreeWriter {
public:
    explicit TreeWriter(uint64_t entries) : entries_(entries) {}

    // next_ is the number of the coming entry, so with entries_ at 3 the tree is full once number
    // 3 is given out and next_ is 4.
    bool full() const { return next_ > entries_; }

    // Does not check full() itself; callers do so, and a caller that skips the check goes past the
    // requested size.
    uint64_t add(uint64_t parent, const std::string& name, bool is_dir) {
        if (!builder_.add(next_, parent, name, is_dir).ok()) throw std::runtime_error("synthetic tree too large");
        return next_++;
    }

    // The time passed on covers making the names as well as adding the entries, as started is
    // taken before the first add.
    std::shared_ptr<MftDatabase> finish(std::chrono::steady_clock::time_point started) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        auto db = builder_.finish('/', secs);
        if (!db) throw std::runtime_error(db.error());
        return db.value();
    }

private:
    uint64_t entries_;
    // Starts at 1 because 0 is what the root is given as its parent.
    uint64_t next_ = 1;
    MftDatabaseBuilder builder_;
};

// Gives names such as "photo_4242.jpg". Two siblings may draw the same name; their entry numbers
// still tell them apart.
std::string file_name(std::mt19937_64& rng) {
    std::string name = kStems[rng() % kStems.size()];
    name += (rng() % 2 ? "_" : " ") + std::to_string(rng() % 100000);
    name += kExtensions[rng() % kExtensions.size()];
    return name;
}

// Walkers list a directory's files together, so siblings arrive in runs.
void add_files(TreeWriter& tree, std::mt19937_64& rng, uint64_t parent, uint64_t count) {
    for (; count > 0 && !tree.full(); --count) tree.add(parent, file_name(rng), false);
}

void build_shallow(TreeWriter& tree, std::mt19937_64& rng) {
    std::vector<uint64_t> dirs;   // numbers of the directories made so far
    std::vector<uint32_t> depth;  // their depths
    // The root's name is a whole path, and its parent 0 belongs to no entry.
    dirs.push_back(tree.add(0, "/Users/bench", true));
    depth.push_back(0);
    while (!tree.full()) {
        // Prefer recent directories so the tree grows deep in places and wide in others.
        const size_t span = std::min<size_t>(dirs.size(), 64);
        // One draw in four takes any directory, the others one of the newest 64: with 100
        // directories made, that is index 36 to 99.
        const size_t pick = rng() % 4 == 0 ? rng() % dirs.size() : dirs.size() - 1 - rng() % span;
        const uint64_t parent = dirs[pick];
        // An even chance of a directory or a run of 1 to 16 files, 8.5 on average, which sets the
        // ratio of files to directories. A directory at depth 14 gets files only, so nothing nests
        // deeper.
        if (rng() % 2 == 0 && depth[pick] < 14) {
            std::string name = std::string(kDirNames[rng() % kDirNames.size()]);
            if (rng() % 2) name += "-" + std::to_string(rng() % 1000);
            dirs.push_back(tree.add(parent, name, true));
            depth.push_back(depth[pick] + 1);
        } else {
            add_files(tree, rng, parent, 1 + rng() % 16);
        }
    }
}

// One directory of a project and everything below it, depth first as a walker lists it. Leaves lie
// between `min_depth` and 14 levels below the root.
void build_deep_dir(TreeWriter& tree, std::mt19937_64& rng, uint64_t dir, uint32_t depth, uint32_t leaf_depth) {
    // About one directory in five thousand is huge (a photo dump, a build output).
    add_files(tree, rng, dir, rng() % 5000 == 0 ? 2000 + rng() % 18000 : rng() % 15);
    // Files come before this test, so leaves hold files as well.
    if (depth >= leaf_depth) return;
    // Near the top a directory has 1 to 3 children; from depth 4 on it has 2 in one case of three
    // and otherwise 1, which keeps deep branches from multiplying too fast.
    const uint64_t children = depth < 4 ? 1 + rng() % 3 : (rng() % 3 == 0 ? 2 : 1);
    // The check is repeated for each child because the recursion into the one before may have used
    // up the remaining entries.
    for (uint64_t c = 0; c < children && !tree.full(); ++c) {
        std::string name = kDeepDirNames[rng() % kDeepDirNames.size()];
        if (rng() % 3 == 0) name += (rng() % 2 ? "-" : "_") + std::to_string(rng() % 100);
        // The first child inherits the leaf depth, so one branch goes all the way down. The others
        // draw from depth + 1 to 14: at depth 5 that is 6 to 14. The modulus stays above zero
        // because depth is below leaf_depth here, and leaf_depth is at most 14.
        const uint32_t child_leaf = c == 0 ? leaf_depth : depth + 1 + static_cast<uint32_t>(rng() % (14 - depth));
        // Raising the drawn depth to 8 keeps side branches from ending too early.
        build_deep_dir(tree, rng, tree.add(dir, name, true), depth + 1, std::max<uint32_t>(child_leaf, 8));
    }
}

void build_deep(TreeWriter& tree, std::mt19937_64& rng) {
    const uint64_t root = tree.add(0, "/Users/bench/tree", true);
    std::vector<uint64_t> groups;
    for (const char* group : {"work", "home", "Archive", "clients"}) groups.push_back(tree.add(root, group, true));
    // Only the loop head checks for room, so a project begun with one entry left still adds its
    // src directory, one entry over the size asked for.
    for (uint64_t project = 0; !tree.full(); ++project) {
        const uint64_t dir = tree.add(groups[rng() % groups.size()], "project-" + std::to_string(project), true);
        // Most projects keep their code under src, so that word is in most paths.
        const uint64_t top = rng() % 5 == 0 ? dir : tree.add(dir, "src", true);
        // Root, group and project are levels 0, 1 and 2, so the contents start at depth 2, or at 3
        // under src. The leaf depth drawn is 8 to 14.
        build_deep_dir(tree, rng, top, top == dir ? 2 : 3, 8 + static_cast<uint32_t>(rng() % 7));
    }
}

}  // namespace

std::shared_ptr<MftDatabase> make_synthetic_database(uint64_t entries, TreeShape shape, uint64_t seed) {
    const auto started = std::chrono::steady_clock::now();
    // The standard fixes this generator's output, and the builders reduce it with % instead of
    // using library distributions.
    std::mt19937_64 rng(seed);
    TreeWriter tree(entries);
    if (shape == TreeShape::deep)
        build_deep(tree, rng);
    else
        build_shallow(tree, rng);
    return tree.finish(started);
}

const char* shape_name(TreeShape shape) { return shape == TreeShape::deep ? "deep" : "shallow"; }

}  // namespace norvex::bench
