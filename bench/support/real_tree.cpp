/*
 * Writes a directory tree to disk, its top-level folders in parallel. Each folder has a TreeWriter
 * of its own, with its own random generator and counts, so the order in which threads run does not
 * change what a folder holds. A writer spends its entry budget on files first, then splits the
 * rest among subdirectories and recurses. The shared totals and the first failure are touched only
 * under a mutex, once a folder is finished.
 */
#include "support/real_tree.hpp"

#include <tbb/parallel_for.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "sys/files.hpp"

namespace norvex::bench {

namespace {

// The position matters: folder 0 takes the first name, and make_real_tree puts the app bundles
// into folder 0.
constexpr std::array<std::string_view, 16> kTopNames = {
    "Applications", "Documents", "Downloads", "Desktop", "Library", "Movies",   "Music",   "Pictures",
    "Projects",     "Public",    "Sites",     "Dropbox", "src",     "go",       ".cache",  ".config",
};
constexpr std::array<std::string_view, 24> kStems = {
    "report", "Invoice", "IMG", "notes", "README", "index", "main", "Résumé", "photo", "draft", "Budget", "test",
    "config", "文档",    "data", "Backup", "module", "utils", "Screenshot", "lib", "Übersicht", "setup", "log", "todo",
};
constexpr std::array<std::string_view, 16> kExtensions = {
    ".txt", ".pdf", ".jpg", ".png", ".md", ".js", ".ts", ".cpp", ".h", ".py", ".json", ".docx", ".xlsx", ".mp3", "", ".log",
};
constexpr std::array<std::string_view, 10> kDirStems = {
    "archive", "Assets", "build", "2023", "Photos", "node_modules", "docs", "Old Stuff", "vendor", "tmp",
};
constexpr uint32_t kAppBundles = 150;
// Top-level folders have depth 1, so a path holds at most 12 directories below the root.
constexpr uint32_t kMaxDepth = 12;

class TreeWriter {
public:
    TreeWriter(uint64_t seed) : rng_(seed) {}

    // Fills dir with up to budget entries: a run of files, then subdirectories sharing what is left.
    Result<void> fill(const std::string& dir, uint64_t budget, uint32_t depth) {
        // Draws 4 to 24 files, cut to the budget; with a budget of 0 nothing is written and the
        // directory stays empty.
        const uint64_t files = std::min<uint64_t>(budget, pick(4, 24));
        for (uint64_t i = 0; i < files; ++i)
            if (auto r = touch(sys::join_path(dir, file_name(i))); !r) return r;
        budget -= files;
        // At the depth limit the unspent budget is dropped, which is one reason why the tree can
        // hold fewer entries than asked for.
        if (budget == 0 || depth >= kMaxDepth) return {};
        const uint64_t subdirs = std::min<uint64_t>(budget, pick(2, 6));
        // The subdirectories are entries too, so they are paid for before the rest is shared out.
        budget -= subdirs;
        std::vector<double> weights(subdirs);
        double total = 0;
        // Weights run from 0.2 to 1.2, so siblings differ by a factor of six at most and none has
        // a weight of zero.
        for (double& w : weights) total += (w = 0.2 + unit());
        for (uint64_t i = 0; i < subdirs; ++i) {
            const std::string sub = sys::join_path(dir, dir_name(i));
            if (auto r = sys::create_directories(sub); !r) return r;
            ++counts_.dirs;
            // Shares are rounded down: a budget of 101 with weights 0.5, 1.0 and 0.5 gives 25, 50
            // and 25, and the odd entry is lost.
            const auto share = static_cast<uint64_t>(static_cast<double>(budget) * weights[i] / total);
            if (auto r = fill(sub, share, depth + 1); !r) return r;
        }
        return {};
    }

    // The number i is in both the folder name and the display name, and the two differ on purpose
    // of content: "App 7.app" shows "Application 7".
    Result<void> app_bundle(const std::string& dir, uint32_t i) {
        const std::string name = "App " + std::to_string(i);
        const std::string contents = sys::join_path(sys::join_path(dir, name + ".app"), "Contents");
        if (auto r = sys::create_directories(contents); !r) return r;
        // One for the .app directory and one for Contents inside it.
        counts_.dirs += 2;
        ++counts_.app_bundles;
        auto file = sys::File::create(sys::join_path(contents, "Info.plist"));
        if (!file) return std::move(file).take_error();
        ++counts_.files;
        return file->write_all("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleDisplayName</key><string>Application " +
                               std::to_string(i) + "</string></dict></plist>");
    }

    const RealTreeCounts& counts() const { return counts_; }

private:
    // The standard leaves the algorithm of its distributions open, so one seed can give different
    // trees with different standard libraries.
    uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
    double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

    // The index i keeps siblings apart even when stem, number and extension repeat, as in
    // "notes_3_512.md".
    std::string file_name(uint64_t i) {
        return std::string(kStems[pick(0, kStems.size() - 1)]) + "_" + std::to_string(i) + "_" + std::to_string(pick(0, 9999)) +
               std::string(kExtensions[pick(0, kExtensions.size() - 1)]);
    }

    std::string dir_name(uint64_t i) { return std::string(kDirStems[pick(0, kDirStems.size() - 1)]) + " " + std::to_string(i); }

    Result<void> touch(const std::string& path) {
        auto file = sys::File::create(path);
        if (!file) return std::move(file).take_error();
        ++counts_.files;
        return {};
    }

    // Each draw advances this state, so adding, removing or reordering a draw changes everything
    // the writer makes afterwards.
    std::mt19937_64 rng_;
    RealTreeCounts counts_;
};

// Indexes 0 to 15 take the fixed names; the rest become "Folder 16" to "Folder 95".
std::string top_name(uint32_t i) {
    return i < kTopNames.size() ? std::string(kTopNames[i]) : "Folder " + std::to_string(i);
}

}  // namespace

Result<RealTreeCounts> make_real_tree(const std::string& root, uint64_t entries, uint64_t seed) {
    // Top-level folders get very different shares, as in a real home directory.
    std::vector<double> weights(kRealTreeTopLevelDirs);
    double total = 0;
    // Folder 0 weighs 1, folder 1 about 0.57 and folder 95 about 0.026, so the largest gets some
    // 38 times the budget of the smallest.
    for (uint32_t i = 0; i < kRealTreeTopLevelDirs; ++i) total += (weights[i] = 1.0 / std::pow(i + 1.0, 0.8));

    std::mutex mutex;
    RealTreeCounts counts;
    std::optional<std::string> failure;
    tbb::parallel_for(uint32_t{0}, kRealTreeTopLevelDirs, [&](uint32_t i) {
        // The multiplier is far above the folder count, so folders of neighbouring seeds do not
        // share a generator seed: seed 1 gives 1000003 to 1000098, seed 2 starts at 2000006.
        TreeWriter writer(seed * 1000003 + i);
        const std::string top = sys::join_path(root, top_name(i));
        auto made = sys::create_directories(top);
        // Bundles come on top of the entry budget: 150 of them add 300 directories and 150 files.
        if (made && i == 0)
            for (uint32_t a = 0; a < kAppBundles && made; ++a) made = writer.app_bundle(top, a);
        if (made) made = writer.fill(top, static_cast<uint64_t>(static_cast<double>(entries) * weights[i] / total), 1);
        std::lock_guard lock(mutex);
        counts.files += writer.counts().files;
        // The writer does not count the top-level folder itself, hence the extra one.
        counts.dirs += writer.counts().dirs + 1;
        counts.app_bundles += writer.counts().app_bundles;
        // Only the first failure to reach the lock is kept; the other folders still run to their
        // end.
        if (!made && !failure) failure = made.error();
    });
    if (failure) return make_error(*failure);
    return counts;
}

}  // namespace norvex::bench
