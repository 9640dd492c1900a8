// A scratch directory served as the daemon's isolated test volume, so benchmarks need no volume rights:
// the variables that name its journal and store directories are set in this process, and a daemon it
// starts inherits them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/index.hpp"

namespace norvex::bench {

// Sets the test volume's journal (<dir>/journal, created) and store (<dir>/cache) directories and a pipe
// name of this process's own, made from suffix.
void use_test_volume_dirs(const std::string& dir, const std::string& suffix);

// The daemon's root for a host directory: the directory on drive C, in Windows form.
std::string root_on_drive_c(const std::string& directory);

// A deterministic real tree of about `entries` entries at <dir>/vol, served as a test volume (see
// use_test_volume_dirs); prints its counts and gives its root. Ends the process when a step fails.
std::string make_real_tree_volume(const std::string& dir, const std::string& suffix, uint64_t entries);

// The path of a program built beside the benchmarks, such as "quelmar-search".
std::string built_program(const std::string& name);

// A test volume whose store already holds a synthetic generation as its active one, with an empty log at
// journal position 0, as a daemon would restore it.
struct TestVolumeStore {
    std::string root;
    std::string volume_identity;
    std::string generation_id;
    std::string store_dir;
    uint64_t root_frn = 0;  // the generation's root directory

    VolumeIndexCheckpoint checkpoint(int64_t usn, std::string_view generation) const;
};

// The volume is <dir>/vol; ends the process when a step fails.
TestVolumeStore make_test_volume_store(const std::string& dir, const std::string& suffix, uint64_t entries,
                                       const std::string& generation_id);

}  // namespace norvex::bench
