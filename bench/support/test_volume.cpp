/*
 * Prepares a scratch directory as a test volume for benchmarks, in one of two ways: with a real
 * tree on disk, or with a stored synthetic index. Both set the environment variables for journal,
 * cache and pipe name, and both give the root as a path on drive C. A failed step ends the
 * process, so callers get no error to handle.
 */
#include "support/test_volume.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "live/wal.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/generation.hpp"
#include "support/fail.hpp"
#include "support/real_tree.hpp"
#include "support/synthetic_tree.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/process_spawn.hpp"
#include "volume/journal.hpp"
#include "volume/scripted_journal.hpp"

namespace norvex::bench {

// Changes the environment of the whole process, so call it before starting threads or child
// processes that read these variables.
void use_test_volume_dirs(const std::string& dir, const std::string& suffix) {
    const std::string journal = sys::join_path(dir, "journal");
    die_unless(sys::create_directories(journal), "journal directory");
    // The process id keeps benchmarks that run at the same time on separate pipes.
    const std::string pipe_suffix = suffix + "-" + std::to_string(sys::current_process_id());
    ::setenv("_MFT_TEST_PIPE_SUFFIX", pipe_suffix.c_str(), 1);
    ::setenv("_MFT_TEST_CACHE_ROOT", sys::join_path(dir, "cache").c_str(), 1);
    ::setenv("_MFT_TEST_JOURNAL_DIR", journal.c_str(), 1);
}

std::string root_on_drive_c(const std::string& directory) {
    // A relative directory is resolved against the current one; /tmp/b/vol becomes C:/tmp/b/vol
    // here and C:\tmp\b\vol after the replacement.
    std::string root = "C:" + std::filesystem::absolute(directory).string();
    std::replace(root.begin(), root.end(), '/', '\\');
    return root;
}

std::string make_real_tree_volume(const std::string& dir, const std::string& suffix, uint64_t entries) {
    // make_real_tree needs a root that does not exist yet, so dir must not hold a vol from an
    // earlier run.
    const std::string tree = sys::join_path(dir, "vol");
    use_test_volume_dirs(dir, suffix);
    auto counts = make_real_tree(tree, entries);
    die_unless(counts, "tree");
    std::printf("tree: %llu files, %llu dirs in %s\n", static_cast<unsigned long long>(counts->files),
                static_cast<unsigned long long>(counts->dirs), tree.c_str());
    return root_on_drive_c(tree);
}

std::string built_program(const std::string& name) {
    auto self = sys::current_executable_path();
    die_unless(self, "executable path");
    // Drops the file name and one more directory: build/bench/search_bench leads to build/<name>.
    return (std::filesystem::path(*self).parent_path().parent_path() / name).string();
}

VolumeIndexCheckpoint TestVolumeStore::checkpoint(int64_t usn, std::string_view generation) const {
    return to_checkpoint({volume_identity, kTestJournalId, usn}, generation);
}

TestVolumeStore make_test_volume_store(const std::string& dir, const std::string& suffix, uint64_t entries,
                                       const std::string& generation_id) {
    const std::string volume = sys::join_path(dir, "vol");
    // This directory gets none of the synthetic entries; they exist only in the stored index.
    die_unless(sys::create_directories(volume), "volume directory");
    // The variables have to be in place before the test volume and its cache path are looked up
    // below.
    use_test_volume_dirs(dir, suffix);
    TestVolumeStore made;
    made.root = root_on_drive_c(volume);
    const auto test = isolated_test_volume(made.root);
    if (!test) {
        std::fprintf(stderr, "%s is not a test volume\n", made.root.c_str());
        std::exit(1);
    }
    auto identity = cache_identity_for_volume(made.root);
    die_unless(identity, "identity");
    made.volume_identity = test->volume_identity;
    made.generation_id = generation_id;
    // The drive letter has to match the one root_on_drive_c puts in front of the root.
    const GenerationStore store(daemon_volume_cache_path('C').string());
    made.store_dir = store.dir();
    // The commit and the log reset share this checkpoint, so index and log start from the same
    // journal position.
    const VolumeIndexCheckpoint start = made.checkpoint(0, generation_id);
    {
        // The inner block frees the database, which can be large, before the log is reset.
        const auto db = make_synthetic_database(entries);
        // The synthetic tree adds its root before any other directory, so directory 0 is taken as
        // the root.
        made.root_frn = db->dir_entry(0).frn;
        die_unless(store.commit_with_fault(*db, {generation_id, current_compatibility(), *identity, start, 1, {}, 0}),
                   "commit");
    }
    die_unless(reset_wal(made.store_dir, generation_id, start), "reset");
    return made;
}

}  // namespace norvex::bench
