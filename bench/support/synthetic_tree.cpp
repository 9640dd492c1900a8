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

}  // namespace

std::shared_ptr<MftDatabase> make_synthetic_database(uint64_t entries, uint64_t seed) {
    const auto started = std::chrono::steady_clock::now();
    std::mt19937_64 rng(seed);
    MftDatabaseBuilder builder;
    std::vector<uint64_t> dirs;    // numbers of the directories made so far
    std::vector<uint32_t> depth;   // their depths
    uint64_t next = 1;
    auto add = [&](uint64_t parent, const std::string& name, bool is_dir) {
        if (!builder.add(next, parent, name, is_dir).ok()) throw std::runtime_error("synthetic tree too large");
        return next++;
    };
    dirs.push_back(add(0, "/Users/bench", true));
    depth.push_back(0);
    while (next <= entries) {
        // Prefer recent directories so the tree grows deep in places and wide in others.
        const size_t span = std::min<size_t>(dirs.size(), 64);
        const size_t pick = rng() % 4 == 0 ? rng() % dirs.size() : dirs.size() - 1 - rng() % span;
        const uint64_t parent = dirs[pick];
        if (rng() % 2 == 0 && depth[pick] < 14) {
            std::string name = std::string(kDirNames[rng() % kDirNames.size()]);
            if (rng() % 2) name += "-" + std::to_string(rng() % 1000);
            dirs.push_back(add(parent, name, true));
            depth.push_back(depth[pick] + 1);
        } else {
            // Walkers list a directory's files together, so siblings arrive in runs.
            for (uint64_t run = 1 + rng() % 16; run > 0 && next <= entries; --run) {
                std::string name = kStems[rng() % kStems.size()];
                name += (rng() % 2 ? "_" : " ") + std::to_string(rng() % 100000);
                name += kExtensions[rng() % kExtensions.size()];
                add(parent, name, false);
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto db = builder.finish('/', secs);
    if (!db) throw std::runtime_error(db.error());
    return db.value();
}

}  // namespace norvex::bench
