// Drive T of the tests: a scratch tree served by the synthetic NTFS volume, with the daemon's volume cache
// under a scratch LOCALAPPDATA and no test configuration. The tree holds sub\base.txt and nothing else, so
// its numbers do not depend on listing order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/synthetic_volume.hpp"
#include "sys/drive_path.hpp"
#include "volume/journal_changes.hpp"

namespace norvex::testing {

// The names of a database's live files, sorted.
inline std::vector<std::string> live_file_names(const SearchDatabase& db) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < db.file_len(); ++i) {
        const CompactEntry entry = db.file_entry(i);
        if (!db.entry_is_deleted(entry)) names.emplace_back(db.name(entry));
    }
    std::sort(names.begin(), names.end());
    return names;
}

class MappedNtfsVolume : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "tree/sub");
        scratch.write("tree/sub/base.txt", "x");
        env.set("_MFT_TEST_PIPE_SUFFIX", std::nullopt);
        env.set("LOCALAPPDATA", scratch / "appdata");
        volume = std::make_unique<SyntheticVolume>('T', records_from_tree(scratch / "tree"));
    }

    // A journal record creating the file name under parent.
    void create(uint64_t frn, uint64_t parent, std::u16string name) {
        volume->append_journal_record({frn, parent, std::move(name), kReasonFileCreate, 0, RecordDamage::none, 0});
    }

    ScratchDir scratch;
    sys::ScopedDriveMapping mapping{'T', scratch / "tree"};
    test::ScopedEnv env;
    std::unique_ptr<SyntheticVolume> volume;
};

}  // namespace norvex::testing
