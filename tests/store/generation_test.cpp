/*
 * Runs GenerationStore against real files in a scratch directory and checks which generation a
 * load finds after ordinary commits, damage, injected file errors, interruption, live mappings and
 * concurrent use. Databases differ by a variant number hidden in a file name, so one integer tells
 * which commit's data came back. The fixture holds the current store, and its path and editing
 * helpers follow that store, so a test that loops over cases switches stores before it commits.
 * Failures are injected through hooks on file operations that live as long as their scope.
 * Expected error texts are compared word for word, since they name the step that failed.
 */
#include "store/generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fnv.hpp"
#include "support/db_compare.hpp"
#include "support/child_process.hpp"
#include "support/failing_step.hpp"
#include "support/forged_index.hpp"
#include "support/os_error_texts.hpp"
#include "support/interruption.hpp"
#include "support/mapped_files_stay.hpp"
#include "support/scratch_dir.hpp"
#include "support/special_files.hpp"
#include "support/test_db.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"
#include "sys/process.hpp"

namespace norvex {
namespace {

using testing::ScratchDir;

// A database whose one file is named after its variant, so a load shows which commit it came from.
std::shared_ptr<MftDatabase> variant_db(int variant) {
    // Entry 2 is the one file, so file_entry(0) in variant_of finds it; the five characters of
    // "file-" are what that helper cuts off.
    return testing::make_db({{1, 0, "root", true}, {2, 1, "file-" + std::to_string(variant), false}}, '/');
}

// Shared by the fixture and by the commit routine below, so that what the routine writes counts as
// compatible when the fixture loads it.
VolumeCacheIdentity test_identity() { return VolumeCacheIdentity::make("/r", "vol", {}); }

GenerationMetadata test_metadata(const std::string& id, uint64_t time) {
    // The empty checksum and the length 0 are placeholders: the commit records the real values of
    // the data file it writes, as the expected text in first_commit_lays_out_the_store shows.
    return GenerationMetadata{id, current_compatibility(), test_identity(), std::nullopt, time, "", 0};
}

// Commits variant 2 as "g-b" into the store of the cache path args[0].
const testing::InterruptedRoutine kCommitB("generation_commit_b", [](const std::vector<std::string>& args, int&) {
    // The lambda captures nothing and gets its store path as an argument, so it uses the free
    // helpers instead of the fixture's members.
    return GenerationStore(args.at(0)).commit_with_fault(*variant_db(2), test_metadata("g-b", 2)).ok();
});

class GenerationStoreTest : public ::testing::Test {
public:
    // Later calls of the path helpers, commit and load refer to the new store. Stores of earlier
    // cases stay in the scratch directory but are no longer looked at, so a name used once starts
    // out empty.
    void use_store(const std::string& name) { store_ = GenerationStore(dir_ / name); }

    GenerationMetadata metadata(const std::string& id, uint64_t time) const { return test_metadata(id, time); }

    // A failed ASSERT here returns from this helper only and the calling test goes on, so its
    // later checks may fail as a consequence.
    void commit(const std::string& id, uint64_t time, int variant) {
        auto committed = store_.commit_with_fault(*variant_db(variant), metadata(id, time));
        ASSERT_TRUE(committed) << committed.error();
    }

    Result<LoadedMappedGeneration> load() const { return store_.load_latest_mapped(compat_, identity_); }

    // Takes the number behind the prefix: "file-12" gives "12" and then 12. Works only on
    // databases made by variant_db, because stoi throws on other text.
    static int variant_of(const LoadedMappedGeneration& loaded) {
        const SearchDatabase& db = *loaded.database;
        return std::stoi(std::string(db.name(db.file_entry(0)).substr(5)));
    }

    // The variant of the database the store loads, or -1 when nothing loads.
    int loaded_variant() const {
        auto loaded = load();
        return loaded ? variant_of(*loaded) : -1;
    }

    std::string generations() const { return sys::join_path(store_.dir(), "generations"); }
    std::string path_in(const std::string& id, std::string_view file) const {
        return sys::join_path(store_.generation_dir(id), file);
    }
    std::string manifest_path() const { return sys::join_path(store_.dir(), "manifest.json"); }
    std::string manifest_text() const { return sys::read_file(manifest_path()).value(); }

    // Sorted because a directory listing has no promised order. A listing that fails gives an
    // empty vector, which a comparison can't tell from a directory without entries.
    std::vector<std::string> generation_names() const {
        auto names = sys::list_directory(generations());
        if (!names) return {};
        std::sort(names->begin(), names->end());
        return *names;
    }

    // Puts a generation committed elsewhere into this store without pruning anything here.
    void add_without_cleanup(const std::string& id, uint64_t time, int variant) {
        ASSERT_TRUE(sys::create_directories(generations()));
        // The side store has its own directory and manifest, so its commit prunes nothing here. It
        // lies under the same scratch directory, which keeps the rename below within one file
        // system.
        GenerationStore side(dir_ / ("side-" + id));
        ASSERT_TRUE(side.commit_with_fault(*variant_db(variant), metadata(id, time)));
        // Moves data and metadata together under the same id. This store's manifest is not
        // touched, so the added generation becomes active only through switch_manifest or a load
        // that falls back to it.
        std::filesystem::rename(side.generation_dir(id), store_.generation_dir(id));
    }

    // The recorded checksum covers the data file and not the metadata, so an edit made here does
    // not by itself cause a checksum mismatch.
    void change_metadata(const std::string& id, const std::function<void(json::Value&)>& change) {
        json::Value value = json::Value::parse(*sys::read_file(path_in(id, "metadata.json")));
        change(value);
        testing::write_file(path_in(id, "metadata.json"), value.dump());
    }

    // Leaves the metadata as it was, so the recorded checksum or length no longer fits the changed
    // bytes.
    void change_data(const std::string& id, const std::function<void(std::string&)>& change) {
        std::string bytes = *sys::read_file(path_in(id, "index.nvxs"));
        change(bytes);
        testing::write_file(path_in(id, "index.nvxs"), bytes);
    }

    // Changes the data as a forger would: the metadata's checksum is made to match again.
    void forge_data(const std::string& id, const std::function<void(testing::ForgedIndex&)>& change) {
        testing::ForgedIndex forged(*sys::read_file(path_in(id, "index.nvxs")));
        change(forged);
        testing::write_file(path_in(id, "index.nvxs"), forged.bytes());
        // Only the checksum is brought up to date, not data_len, so a change made through this
        // helper has to keep the file's length.
        change_metadata(id, [&](json::Value& v) { v["data_checksum"] = fnv1a64_text(forged.bytes()); });
    }

protected:
    // Must be declared before store_, whose initializer builds its path from it; members are
    // initialized in the order of declaration.
    ScratchDir dir_;
    GenerationStore store_{dir_ / "C"};
    // The same value that test_metadata records, so a committed generation loads unless a test
    // alters one side.
    IndexCompatibility compat_ = current_compatibility();
    VolumeCacheIdentity identity_ = test_identity();
};

// Ways a generation directory can stop holding the generation its name promises.
struct DamageCase {
    // Also used as the name of the store directory, so it has to be distinct among the cases and
    // valid as a file name.
    std::string what;
    std::function<void(GenerationStoreTest&, const std::string& id)> damage;
};

// Each case is applied to a generation that was committed whole. The first one must stay a kind of
// damage that needs no special platform support and leaves the directory in place: other tests
// take it through front().
std::vector<DamageCase> damage_cases() {
    return {
        {"flipped-byte", [](auto& t, const auto& id) { t.change_data(id, [](std::string& b) { b[b.size() / 2] ^= 1; }); }},
        {"truncated", [](auto& t, const auto& id) { t.change_data(id, [](std::string& b) { b.pop_back(); }); }},
        {"extended", [](auto& t, const auto& id) { t.change_data(id, [](std::string& b) { b.push_back('\0'); }); }},
        {"data-missing", [](auto& t, const auto& id) { ASSERT_TRUE(sys::remove_tree(t.path_in(id, "index.nvxs"))); }},
        {"other-id", [](auto& t, const auto& id) { t.change_metadata(id, [](json::Value& v) { v["generation_id"] = "g-z"; }); }},
        {"other-platform",
         [](auto& t, const auto& id) { t.change_metadata(id, [](json::Value& v) { v["compatibility"]["platform"] = "linux"; }); }},
        {"forged-directory-map",
         [](auto& t, const auto& id) {
             // An index equal to dir_count lies one past the last directory. Since the checksum is
             // made to match again, neither it nor the length gives the damage away; the entries
             // themselves have to be checked.
             t.forge_data(id, [](testing::ForgedIndex& f) {
                 f.put(f.map_entry(0) + offsetof(DiskMapEntry, dir_index), static_cast<uint32_t>(f.header().dir_count));
             });
         }},
        {"unparsable-metadata", [](auto& t, const auto& id) { testing::write_file(t.path_in(id, "metadata.json"), "{"); }},
        {"metadata-missing", [](auto& t, const auto& id) { ASSERT_TRUE(sys::remove_tree(t.path_in(id, "metadata.json"))); }},
        {"metadata-a-directory",
         [](auto& t, const auto& id) {
             // The file has to go first, as a directory can't be created under a name already in
             // use.
             ASSERT_TRUE(sys::remove_tree(t.path_in(id, "metadata.json")));
             ASSERT_TRUE(sys::create_directories(t.path_in(id, "metadata.json")));
         }},
#ifndef _WIN32  // named pipes in a file's place
        {"metadata-a-named-pipe",
         [](auto& t, const auto& id) {
             // Opening a named pipe for reading normally waits for a writer, and none ever comes
             // here, so a reader that trusts the name would hang instead of failing.
             ASSERT_TRUE(sys::remove_tree(t.path_in(id, "metadata.json")));
             ASSERT_TRUE(testing::make_fifo(t.path_in(id, "metadata.json")));
         }},
        {"data-a-named-pipe-of-the-recorded-length",
         [](auto& t, const auto& id) {
             // A pipe holds no stored bytes and reports the size 0. Recording 0 makes the length
             // comparison agree, so the kind of file has to be what rules it out.
             t.change_metadata(id, [](json::Value& v) { v["data_len"] = 0; });
             ASSERT_TRUE(sys::remove_tree(t.path_in(id, "index.nvxs")));
             ASSERT_TRUE(testing::make_fifo(t.path_in(id, "index.nvxs")));
         }},
#endif
    };
}

TEST_F(GenerationStoreTest, first_commit_lays_out_the_store) {
    // The store does not use the cache path itself but a sibling directory with ".generations"
    // appended.
    EXPECT_EQ(store_.dir(), dir_ / "C.generations");
    auto db = variant_db(1);
    ASSERT_TRUE(store_.commit_with_fault(*db, metadata("g-a", 100)));

    EXPECT_EQ(generation_names(), std::vector<std::string>{"g-a"});
    auto files = *sys::list_directory(store_.generation_dir("g-a"));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"index.nvxs", "metadata.json"}));
    // Also shows that the manifest's temporary file is gone once the commit returns.
    auto store_files = *sys::list_directory(store_.dir());
    std::sort(store_files.begin(), store_files.end());
    EXPECT_EQ(store_files, (std::vector<std::string>{"generations", "manifest.json"}));
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-a\"}\n");

    const std::string data = path_in("g-a", "index.nvxs");
    // Compared as exact text, so the order of members, the spacing and the final newline are fixed
    // as well. Checksum and length are taken from the file just written. No source_root appears,
    // because this store was opened without a root.
    const std::string expected_metadata =
        R"({"generation_id":"g-a","compatibility":{"index_format_version":4,"native_abi":"norvex-napi-v2","normalization_rules_version":1,"platform":")" +
        std::string(sys::kPlatformName) + R"(","arch":"x64"},)"
        R"("identity":{"normalized_root":"/r","volume_identity":"vol","exclude_rules_hash":"cbf29ce484222325"},"checkpoint":null,)"
        R"("content_generated_at_unix_secs":100,"data_checksum":")" +
        *checksum_file(data) + R"(","data_len":)" + std::to_string((*sys::query_status(data))->size) + "}\n";
    EXPECT_EQ(*sys::read_file(path_in("g-a", "metadata.json")), expected_metadata);

    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->metadata.generation_id, "g-a");
    EXPECT_EQ(loaded->metadata.content_generated_at_unix_secs, 100u);
    testing::expect_same_database(*db, *loaded->database);
}

TEST_F(GenerationStoreTest, find_generation_reports_absence_and_metadata) {
    commit("g-a", 7, 1);
    // Two layers to check: the result says whether the lookup worked, the optional inside whether
    // the generation exists. An absent id is therefore a success without a value and not an error.
    auto found = store_.find_generation("g-a");
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->content_generated_at_unix_secs, 7u);
    auto absent = store_.find_generation("g-b");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
}

// After the third commit g-c is active and g-b, with time 2, is the newest of the others, so g-a
// with time 1 goes.
TEST_F(GenerationStoreTest, cleanup_keeps_the_active_and_the_newest_other) {
    commit("g-a", 1, 1);
    commit("g-b", 2, 2);
    commit("g-c", 3, 3);
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-b", "g-c"}));
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-c\"}\n");

    // The manifest was switched back to a generation older than two others.
    add_without_cleanup("g-0", 0, 9);
    add_without_cleanup("g-d", 3, 4);  // same time as g-c: the greater name counts as newer
    // A directory without metadata has no time to rank by. It neither takes the place of the
    // newest other generation nor gets removed.
    ASSERT_TRUE(sys::create_directories(sys::join_path(generations(), "no-metadata")));
    ASSERT_TRUE(sys::create_directories(sys::join_path(generations(), "g-x.tmp/sub")));
    ASSERT_TRUE(store_.switch_manifest("g-0"));
    // With g-0 active the others are g-b at 2, g-c at 3 and g-d at 3. The tie goes to g-d, so g-b
    // and g-c are removed together with the temporary tree.
    store_.cleanup_old_generations("g-0");
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-0", "g-d", "no-metadata"}));
    // The load follows the manifest to variant 9, although g-d is newer and intact.
    EXPECT_EQ(loaded_variant(), 9);
}

TEST_F(GenerationStoreTest, fallback_prefers_the_greater_name_among_equal_times) {
    // Only the side stores write a manifest in this test, so the load has to choose from the
    // directory: both times are 5 and "g-b" is greater than "g-a".
    add_without_cleanup("g-a", 5, 1);
    add_without_cleanup("g-b", 5, 2);
    EXPECT_EQ(loaded_variant(), 2);
}

TEST_F(GenerationStoreTest, leftover_temporary_directories_are_removed) {
    // One leftover has the name the commit itself needs for its temporary directory, the other
    // belongs to an unrelated id. Both must go, including what lies inside.
    ASSERT_TRUE(sys::create_directories(sys::join_path(generations(), "g-a.tmp/deep")));
    ASSERT_TRUE(sys::create_directories(sys::join_path(generations(), "g-other.tmp")));
    commit("g-a", 1, 1);
    EXPECT_EQ(generation_names(), std::vector<std::string>{"g-a"});
}

// A writer stopped between writing the manifest under its temporary name and renaming it leaves that file
// behind; the next cleanup removes it, whichever process wrote it. The log state's temporary files are the
// daemon's, and names of no manifest writer stay too.
TEST_F(GenerationStoreTest, manifest_temporaries_of_stopped_writers_are_removed_by_the_next_cleanup) {
    commit("g-a", 1, 1);
    const std::string stale_manifest = "{\"active_generation_id\":\"g-x\"}\n";
    // The smallest ordinary process id, the largest 32-bit value and this process's own id:
    // neither the number's length nor whether the process is alive may decide what is removed.
    for (uint32_t pid : {uint32_t{1}, uint32_t{4294967295u}, sys::current_process_id()})
        testing::write_file(sys::join_path(store_.dir(), manifest_temp_name(pid)), stale_manifest);
    // The first three have no plain number between the dots: "1x" has a letter, the second has
    // nothing there, the third lacks the field. A looser name pattern in the cleanup would delete
    // them.
    const std::vector<std::string> others = {"manifest.1x.tmp", "manifest..tmp", "manifest.tmp", wal_state_temp_name(1)};
    for (const std::string& name : others) testing::write_file(sys::join_path(store_.dir(), name), stale_manifest);

    commit("g-b", 2, 2);
    auto names = *sys::list_directory(store_.dir());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"generations", "manifest.json"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-b\"}\n");
}

TEST_F(GenerationStoreTest, an_existing_generation_that_verifies_is_adopted_unwritten) {
    commit("g-a", 1, 1);
    const std::string data_before = *sys::read_file(path_in("g-a", "index.nvxs"));
    commit("g-b", 2, 2);
    // The same id again, with time 9 and variant 3. The checks below find time 1 and variant 1, so
    // the commit only moved the manifest. This relies on g-a having survived the commit of g-b as
    // the newest other generation.
    commit("g-a", 9, 3);
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-a\"}\n");
    EXPECT_EQ(*sys::read_file(path_in("g-a", "index.nvxs")), data_before);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->metadata.content_generated_at_unix_secs, 1u);
    EXPECT_EQ(loaded_variant(), 1);
}

TEST_F(GenerationStoreTest, an_existing_generation_whose_metadata_cannot_be_read_fails_the_commit_and_stays) {
    commit("g-a", 1, 1);
    commit("g-b", 2, 2);
    const std::string metadata_path = path_in("g-a", "metadata.json");
    // Text returned by the hook makes that file operation fail with it; nullopt lets the operation
    // go ahead. Matching the full path limits the failure to g-a's metadata and leaves the rest of
    // the commit alone.
    sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::open && site.path == metadata_path) return "boom (os error 5)";
        return std::nullopt;
    });
    // A read error does not prove that the generation is damaged. Treating it like damage would
    // delete data that may be good, so the commit has to stop before it changes anything.
    auto committed = store_.commit_with_fault(*variant_db(3), metadata("g-a", 5));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "打开 JSON 文件失败: boom (os error 5)");
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-a", "g-b"}));
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-b\"}\n");
}

TEST_F(GenerationStoreTest, an_existing_generation_that_cannot_be_the_right_one_is_rebuilt) {
    for (const DamageCase& c : damage_cases()) {
        use_store(c.what);
        commit("g-a", 1, 1);
        c.damage(*this, "g-a");
        // Time 5 and variant 2 differ from the first commit's 1 and 1, so the checks below can
        // tell a rebuilt generation from an adopted one.
        auto committed = store_.commit_with_fault(*variant_db(2), metadata("g-a", 5));
        ASSERT_TRUE(committed) << c.what << ": " << committed.error();
        auto loaded = load();
        ASSERT_TRUE(loaded) << c.what << ": " << loaded.error();
        EXPECT_EQ(loaded->metadata.content_generated_at_unix_secs, 5u) << c.what;
        EXPECT_EQ(loaded_variant(), 2) << c.what;
    }
}

TEST_F(GenerationStoreTest, a_damaged_generation_that_cannot_be_removed_fails_the_commit_by_name) {
    commit("g-a", 1, 1);
    damage_cases().front().damage(*this, "g-a");
    const std::string target = store_.generation_dir("g-a");
    sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        // Restricted to the final directory, so that removing a temporary one still works and the
        // failure can only come from clearing the damaged generation.
        if (site.op == sys::FileOp::remove_tree && site.path == target) return "boom (os error 5)";
        return std::nullopt;
    });
    auto committed = store_.commit_with_fault(*variant_db(2), metadata("g-a", 5));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "清理无效 generation 失败: boom (os error 5)");
}

TEST_F(GenerationStoreTest, load_falls_back_to_the_newest_good_generation_and_repairs_the_manifest) {
    for (const DamageCase& c : damage_cases()) {
        use_store(c.what);
        commit("g-a", 1, 1);
        commit("g-b", 2, 2);
        // The damage hits the generation the manifest names, so the load has to reject it and go
        // on to g-a.
        c.damage(*this, "g-b");
        EXPECT_EQ(loaded_variant(), 1) << c.what;
        // Although load is const, it writes to disk: having found g-a by falling back, it points
        // the manifest there, so the next load goes straight to it.
        EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-a\"}\n") << c.what;
    }
}

TEST_F(GenerationStoreTest, a_missing_or_unreadable_manifest_is_repaired) {
    // The empty string means that the manifest is deleted. The other two are valid JSON with the
    // wrong type of id, and text that is no JSON at all.
    const std::string manifests[] = {"", "{\"active_generation_id\":1}\n", "not json"};
    for (const std::string& manifest : manifests) {
        // Named by length, giving m0, m27 and m8, so a text added to the list needs a length of
        // its own.
        use_store("m" + std::to_string(manifest.size()));
        // The times run against the order of commits: g-b is committed last and active, but g-a is
        // newer. Loading variant 1 therefore shows that the choice was made by time and not by
        // what was active.
        commit("g-a", 2, 1);
        commit("g-b", 1, 2);
        if (manifest.empty()) {
            ASSERT_TRUE(sys::remove_tree(manifest_path()));
        } else {
            testing::write_file(manifest_path(), manifest);
        }
        EXPECT_EQ(loaded_variant(), 1) << manifest;
        EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-a\"}\n");
    }
}

#ifndef _WIN32  // named pipes in a file's place
TEST_F(GenerationStoreTest, record_files_that_are_not_regular_files_neither_block_nor_fill_memory) {
    struct Case {
        const char* what;
        std::function<void(GenerationStoreTest&)> replace;
        int variant;  // what the load then finds
    };
    // Removes the file first, because a pipe can't be created over an existing name.
    auto fifo_at = [](const std::string& path) {
        std::filesystem::remove(path);
        ASSERT_TRUE(testing::make_fifo(path));
    };
    // A spoiled manifest still leaves g-b as the newest good generation, hence variant 2. Spoiled
    // files inside g-b force the load back to g-a, hence 1. The sparse file claims 64 GiB while
    // taking almost no disk space, so only a reader that sizes its buffer by it gets into trouble.
    const Case cases[] = {
        {"manifest a named pipe", [&](auto& t) { fifo_at(t.manifest_path()); }, 2},
        {"manifest a link to an endless device",
         [](auto& t) {
             std::filesystem::remove(t.manifest_path());
             std::filesystem::create_symlink("/dev/zero", t.manifest_path());
         },
         2},
        {"manifest a sparse 64 GiB file", [](auto& t) { std::filesystem::resize_file(t.manifest_path(), uint64_t{64} << 30); }, 2},
        {"metadata a named pipe", [&](auto& t) { fifo_at(t.path_in("g-b", "metadata.json")); }, 1},
        {"data a named pipe of the recorded length",
         [&](auto& t) {
             t.change_metadata("g-b", [](json::Value& v) { v["data_len"] = 0; });
             fifo_at(t.path_in("g-b", "index.nvxs"));
         },
         1},
    };
    for (const Case& c : cases) {
        use_store(c.what);
        commit("g-a", 1, 1);
        commit("g-b", 2, 2);
        c.replace(*this);
        // The work runs in a child with a limit of 20 seconds, so that a read that blocks ends as
        // a failed check and does not hang the whole test program. The child's exit status carries
        // the result back.
        const int status = testing::run_in_child_within(20, [&] {
#if !defined(__SANITIZE_ADDRESS__)
            (void)testing::limit_address_space(uint64_t{512} << 20);
#endif
            const int variant = loaded_variant();
            const bool committed = store_.commit_with_fault(*variant_db(3), metadata("g-c", 3)).ok();
            // Packs two results into one status: variant 2 with a good commit gives 2, and variant
            // 2 with a failed commit gives 102, which matches no expected value.
            testing::end_child_now(committed ? variant : 100 + variant);
        });
        EXPECT_EQ(status, c.variant) << c.what;
    }
}
#endif

TEST_F(GenerationStoreTest, a_generation_named_differently_inside_is_refused) {
    commit("g-a", 1, 1);
    // The directory keeps its name and its data; only the id inside differs. Loading by name has
    // to compare the two, or one generation could pass for another.
    change_metadata("g-a", [](json::Value& v) { v["generation_id"] = "g-z"; });
    auto loaded = store_.load_mapped_generation("g-a", compat_, identity_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "generation metadata 不兼容");
}

TEST_F(GenerationStoreTest, incompatible_generations_are_never_loaded) {
    // Declared outside the table because the last case captures it by reference and runs later, in
    // the loop.
    const std::string rules[] = {"node_modules"};
    const std::pair<std::string, std::function<void(GenerationMetadata&)>> cases[] = {
        {"platform", [](GenerationMetadata& m) { m.compatibility.platform = "linux"; }},
        {"abi", [](GenerationMetadata& m) { m.compatibility.native_abi = "other"; }},
        {"format", [](GenerationMetadata& m) { m.compatibility.index_format_version = 3; }},
        {"root", [](GenerationMetadata& m) { m.identity = VolumeCacheIdentity::make("/other", "vol", {}); }},
        {"rules", [&](GenerationMetadata& m) { m.identity = VolumeCacheIdentity::make("/r", "vol", rules); }},
    };
    for (const auto& [what, change] : cases) {
        use_store(what);
        GenerationMetadata m = metadata("g-a", 1);
        change(m);
        // The commit accepts metadata that this build could not load. Compatibility is judged on
        // loading, and with no second generation to fall back to, the load has nothing left to
        // return.
        ASSERT_TRUE(store_.commit_with_fault(*variant_db(1), m));
        auto loaded = load();
        ASSERT_FALSE(loaded) << what;
        EXPECT_EQ(loaded.error(), "没有完整且兼容的 mmap generation");
    }
}

TEST_F(GenerationStoreTest, loading_a_store_never_written_names_the_listing_failure) {
    // Without a generations directory the error is about listing it, which differs from the
    // message for a directory that holds nothing suitable.
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "读取 generation 目录失败: " + testing::missing_directory_text());
}

TEST_F(GenerationStoreTest, metadata_reading_is_lenient_about_the_checkpoint_and_unknown_keys) {
    commit("g-a", 1, 1);
    const VolumeIndexCheckpoint checkpoint{"vol", "j", "42", "g-a", 4};
    // Goes through text to become a json::Value, the type the change functions work on.
    const json::Value checkpoint_json = json::Value::parse(to_json(std::optional(checkpoint)).dump());
    struct Case {
        const char* what;
        std::function<void(json::Value&)> change;
        std::optional<VolumeIndexCheckpoint> expected;
    };
    const Case cases[] = {
        {"no checkpoint key", [](json::Value& v) { v.erase("checkpoint"); }, std::nullopt},
        {"null checkpoint", [](json::Value& v) { v["checkpoint"] = nullptr; }, std::nullopt},
        {"extra key", [](json::Value& v) { v["future"] = {{"x", 1}}; }, std::nullopt},
        {"checkpoint", [&](json::Value& v) { v["checkpoint"] = checkpoint_json; }, checkpoint},
    };
    for (const Case& c : cases) {
        // The changes pile up in one metadata file: the key is erased, then set to null, and
        // "future" is still there when the last case adds a real checkpoint.
        change_metadata("g-a", c.change);
        auto loaded = load();
        ASSERT_TRUE(loaded) << c.what << ": " << loaded.error();
        EXPECT_EQ(loaded->metadata.checkpoint, c.expected) << c.what;
    }
}

// A store given the root it serves records it as one more metadata member, after the others, which readers
// that do not know it skip; a store of another root takes such a generation for incompatible, while one
// without the member serves any root of its identity.
TEST_F(GenerationStoreTest, a_store_of_one_root_records_it_and_refuses_the_generations_of_another) {
    const std::string cache = dir_ / "R";
    ASSERT_TRUE(GenerationStore(cache, "C:\\a").commit_with_fault(*variant_db(1), metadata("g-a", 1)));
    // Reopened without a root, so that the fixture's path helpers and change_metadata work on the
    // store at the same cache path.
    store_ = GenerationStore(cache);
    const std::string written = *sys::read_file(path_in("g-a", "metadata.json"));
    EXPECT_TRUE(written.ends_with(R"(,"source_root":"C:/a"})" "\n")) << written;

    auto loads_in = [&](std::optional<std::string_view> root) {
        return GenerationStore(cache, root).load_latest_mapped(compat_, identity_).ok();
    };
    // Written as "C:\a", recorded as "C:/a" and matched by "c:/a/": the kind of slash, the case of
    // the drive letter and a trailing slash make no difference.
    EXPECT_TRUE(loads_in("c:/a/"));
    EXPECT_TRUE(loads_in(std::nullopt));
    EXPECT_FALSE(loads_in("C:\\b"));
    // The parent directory is a different root too; sharing a prefix is not enough.
    EXPECT_FALSE(loads_in("C:\\"));
    change_metadata("g-a", [](json::Value& v) { v.erase("source_root"); });
    EXPECT_TRUE(loads_in("C:\\b"));

    json::Value array = json::Value::array();
    // Metadata can also be read from an array that holds the member values in order. Such an array
    // ends before source_root here, which must read as no root and not as an error.
    for (const auto& field : to_json(metadata("g-a", 1))) array.push_back(json::Value::parse(field.dump()));
    auto from_array = read_generation_metadata(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->source_root, std::nullopt);
    json::Value object = json::Value::parse(to_json(metadata("g-a", 1)).dump());
    object["source_root"] = nullptr;
    EXPECT_EQ(read_generation_metadata(object).value().source_root, std::nullopt);
    // Absent and null both mean that no root was recorded, but a value of the wrong type makes the
    // whole metadata unreadable.
    object["source_root"] = 7;
    EXPECT_FALSE(read_generation_metadata(object));
}

TEST_F(GenerationStoreTest, checksum_file_hashes_every_byte_and_names_its_failures) {
    // The explicit length 3 keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "a".
    EXPECT_EQ(*checksum_file(dir_.write("f", std::string("a\0b", 3))), "e5d29919042666b2");
    EXPECT_EQ(checksum_file(dir_ / "missing").error(), "打开 checksum 文件失败: " + sys::not_found_text());

    // Several read-ahead runs and a partial last block.
    std::string big(3 * 1024 * 1024 + 5, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks equal. Adding i /
    // 4096 shifts each block by one more, so neighbouring blocks that are swapped or read twice
    // change the checksum.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string big_path = dir_.write("big", big);
    EXPECT_EQ(*checksum_file(big_path), fnv1a64_text(big));

    // The first run is read by the caller, the later ones by the reading thread: a failure in either.
    for (int failing_read : {3, 20}) {
        int reads = 0;
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            // The counter moves only for read operations, because the comparison before it stops
            // the evaluation for others.
            if (site.op == sys::FileOp::read && ++reads == failing_read) return "boom";
            return std::nullopt;
        });
        EXPECT_EQ(checksum_file(big_path).error(), "读取 checksum 文件失败: boom") << failing_read;
    }
}

// A failed step gives back what the commit wrote under its temporary name: on a full disk, the next commit
// has the room the failed one had.
TEST_F(GenerationStoreTest, a_failure_at_any_commit_step_keeps_the_previous_generation_until_the_manifest_moves) {
    // Each row holds an operation, the end of its path, which occurrence of that pair is meant,
    // and the text the error must start with. The occurrence matters for g-b.tmp, which is created
    // twice and synced twice with different messages.
    const testing::StepText texts[] = {
        {sys::FileOp::create_directories, "/generations", 1, "创建 generation 目录失败"},
        {sys::FileOp::remove_tree, "g-b.tmp", 1, "清理残留临时 generation 失败"},
        {sys::FileOp::create_directories, "g-b.tmp", 1, "创建临时 generation 失败"},
        {sys::FileOp::create_directories, "g-b.tmp", 2, "创建 mmap 目录失败"},
        {sys::FileOp::sync_directory, "g-b.tmp", 1, "提交 mmap 文件失败"},
        {sys::FileOp::read, "index.nvxs", 1, "读取 checksum 文件失败"},
        {sys::FileOp::create, "metadata.json", 1, "创建 JSON 文件失败"},
        {sys::FileOp::sync_directory, "g-b.tmp", 2, "提交 generation 目录失败"},
        {sys::FileOp::rename, "g-b", 1, "提交 generation 目录失败"},
        {sys::FileOp::create_directories, ".generations", 1, "创建 generation store 失败"},
        {sys::FileOp::rename, "manifest.json", 1, "原子切换 manifest 失败"},
    };
    size_t matched = 0;
    bool after_manifest_switch = false;
    // Round k makes the k-th file operation of the commit fail, in a fresh store so that rounds
    // don't affect each other. The loop has no fixed end: it stops when a commit finishes before
    // reaching step k.
    for (int k = 1;; ++k) {
        use_store("C" + std::to_string(k));
        commit("g-a", 1, 1);
        testing::FailingStep failing(k);
        const Result<void> committed = store_.commit_with_fault(*variant_db(2), metadata("g-b", 2));
        if (!failing.reached()) {
            ASSERT_TRUE(committed);
            break;
        }
        const std::string where = failing.where();
        // A commit may succeed although a step failed, for example one in the cleanup after the
        // switch. Only a commit that reports failure has a text to compare.
        if (!committed) {
            if (const testing::StepText* step = failing.step_in(texts)) {
                EXPECT_EQ(committed.error(), std::string(step->text) + ": boom") << where;
                ++matched;
            }
            EXPECT_TRUE(committed.error().ends_with(": boom")) << where << " -> " << committed.error();
        }
        // Until the manifest is renamed the old variant 1 must load. Once it has moved, variant 2
        // must load even if a later step makes the commit report an error.
        EXPECT_EQ(loaded_variant(), committed || after_manifest_switch ? 2 : 1) << where;
        for (const std::string& name : generation_names()) EXPECT_FALSE(name.ends_with(".tmp")) << where << ": " << name;
        // Set after the check above, because in the round where this rename itself fails the
        // manifest still names g-a. The flag applies from the next round on.
        if (failing.op() == sys::FileOp::rename && failing.path().ends_with("manifest.json")) after_manifest_switch = true;
    }
    // Makes sure that every row was met. A step that is renamed or dropped would otherwise leave
    // its message unchecked without a failure.
    EXPECT_EQ(matched, std::size(texts));
}

TEST_F(GenerationStoreTest, a_commit_interrupted_anywhere_leaves_the_old_or_the_new_generation) {
    // What the store holds before g-b is committed, and the variant it loads then (-1: none).
    struct Case {
        std::string what;
        std::function<void()> before;
        int old_variant;
    };
    const Case cases[] = {
        {"empty", [] {}, -1},
        {"held", [this] { commit("g-a", 1, 1); }, 1},
        // g-0 is pruned by the commit.
        {"held-and-pruned",
         [this] {
             // The commit of g-b makes it active and keeps g-a as the newest other, so g-0 is the
             // one removed and interruptions during that removal are covered.
             commit("g-0", 0, 0);
             commit("g-a", 1, 1);
         },
         1},
        // A damaged g-b is removed and rebuilt.
        {"damaged",
         [this] {
             // Variant 3 marks the damaged data. If it were ever loaded, the check on variants
             // below would fail, as it accepts only 2 and the old variant 1.
             commit("g-b", 2, 3);
             commit("g-a", 1, 1);
             damage_cases().front().damage(*this, "g-b");
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run starts from a copy of one prepared store: a commit's syncs are what this test costs.
        use_store(c.what);
        c.before();
        // Saved before use_store moves on, because store_.dir() then names the directory of the
        // runs.
        const std::string prepared = store_.dir();
        // Once an interruption leaves the new generation, no later one may bring the old one back.
        bool new_seen = false;
        // The routine names its store before the runs: each run's store takes the same place.
        const std::string run_store = dir_ / (c.what + "-run");
        use_store(c.what + "-run");
        testing::interrupt_anywhere(
            {dir_.path()},
            [&](const testing::Interruption& run) {
                // The rule that the new generation stays once seen holds within one series of
                // runs, so a new series starts without it.
                if (run.first()) new_seen = false;
                std::filesystem::remove_all(store_.dir());
                // The "empty" case commits nothing, so there is no directory to copy and the run
                // starts without a store.
                if (std::filesystem::exists(prepared))
                    std::filesystem::copy(prepared, store_.dir(), std::filesystem::copy_options::recursive);
            },
            testing::InterruptedOperation(kCommitB, {run_store}), [&](const testing::Interruption& run) {
                auto loaded = load();
                if (!loaded) {
                    // Finding nothing is acceptable only where nothing was stored before, and only
                    // while no earlier interruption point had already left the new generation.
                    EXPECT_EQ(c.old_variant, -1) << loaded.error();
                    EXPECT_FALSE(new_seen);
                    // Two messages are possible, depending on how far the commit got: the
                    // generations directory may not exist yet, or it exists without a complete
                    // generation in it.
                    EXPECT_TRUE(loaded.error() == "没有完整且兼容的 mmap generation" ||
                                loaded.error().starts_with("读取 generation 目录失败"))
                        << loaded.error();
                } else {
                    const int variant = variant_of(*loaded);
                    // Id and data have to belong together; metadata of one generation with the
                    // data of another would be caught here.
                    EXPECT_EQ(loaded->metadata.generation_id, variant == 2 ? "g-b" : "g-a");
                    EXPECT_TRUE(variant == 2 || (variant == c.old_variant && !new_seen)) << variant;
                    new_seen = new_seen || variant == 2;
                }
                // A run that was not interrupted has to end with g-b, otherwise a commit that does
                // nothing would pass the checks above.
                if (run.finished) {
                    EXPECT_TRUE(new_seen);
                }
            });
    }
}

TEST_F(GenerationStoreTest, a_checkpoint_commit_names_the_base_file_again_and_reads_none_of_it) {
    commit("g-a", 7, 1);
    const std::string base_data = path_in("g-a", "index.nvxs");
    int data_reads = 0;
    Result<GenerationMetadata> committed = make_error("not run");
    {
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            // Counts opens as well as reads and lets them all through. The hook's scope ends
            // before the load below, which has to open the data.
            if (site.path.ends_with("index.nvxs") && (site.op == sys::FileOp::open || site.op == sys::FileOp::read))
                ++data_reads;
            return std::nullopt;
        });
        committed = store_.commit_checkpoint("g-a", metadata("g-c", 7));
    }
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(data_reads, 0);
    auto base = store_.find_generation("g-a");
    ASSERT_TRUE(base && base->has_value());
    // Checksum and length are carried over from the base's metadata, which is why the data itself
    // need not be read.
    EXPECT_EQ(committed->data_checksum, (*base)->data_checksum);
    EXPECT_EQ(committed->data_len, (*base)->data_len);
    // True only if both paths lead to the same file, so this is a second name and not a copy with
    // equal bytes.
    EXPECT_TRUE(std::filesystem::equivalent(base_data, path_in("g-c", "index.nvxs")));
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-c\"}\n");
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->metadata.generation_id, "g-c");
    EXPECT_EQ(variant_of(*loaded), 1);

    // Either name may go; the other keeps the bytes. Windows removes neither while the loaded index maps
    // their one file: both stay whole until a cleanup after its release.
    commit("g-d", 9, 2);
    // Where mapped files can be removed, the commit of g-d drops g-a, as g-c has the same time 7
    // and the greater name, and this one then drops g-c. The loaded database must still read its
    // bytes although both names are gone.
    commit("g-e", 10, 3);
    EXPECT_EQ(variant_of(*loaded), 1);
    if (sys::kPlatformName == "win32") {
        EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-a", "g-c", "g-d", "g-e"}));
        // The metadata must be readable too: a cleanup that fails on the data may not leave half a
        // generation behind.
        for (const char* id : {"g-a", "g-c"}) EXPECT_TRUE(store_.find_generation(id).value().has_value()) << id;
        // Assigning an error destroys the loaded database and with it the mapping. The next commit
        // can then remove both old names and g-d, leaving g-e and g-f.
        loaded = make_error("released");
        commit("g-f", 11, 4);
        EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-e", "g-f"}));
    } else {
        EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-d", "g-e"}));
    }
}

TEST_F(GenerationStoreTest, a_checkpoint_commit_copies_where_no_link_is_made_and_fails_by_name_when_neither_is) {
    struct Case {
        std::string what;
        std::vector<sys::FileOp> refused;
        std::string error;  // empty: the commit succeeds with a copy
    };
    const Case cases[] = {
        {"link refused", {sys::FileOp::link}, ""},
        {"link and copy refused", {sys::FileOp::link, sys::FileOp::copy}, "复用 generation data 失败: boom"},
        {"link refused, copy's sync refused", {sys::FileOp::link, sys::FileOp::sync}, "复用 generation data 失败: boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_store(c.what);
        commit("g-a", 1, 1);
        Result<GenerationMetadata> committed = make_error("not run");
        {
            sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
                const bool data = site.path.ends_with("index.nvxs");
                // Only operations on the data file are refused, so metadata and manifest are
                // written normally and the error can come only from reusing the data.
                if (data && std::find(c.refused.begin(), c.refused.end(), site.op) != c.refused.end()) return "boom";
                return std::nullopt;
            });
            committed = store_.commit_checkpoint("g-a", metadata("g-c", 1));
        }
        if (!c.error.empty()) {
            ASSERT_FALSE(committed);
            EXPECT_EQ(committed.error(), c.error);
            // The failure comes before the switch, so the base stays active.
            EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-a\"}\n");
            continue;
        }
        ASSERT_TRUE(committed) << committed.error();
        // Different files show that the fallback made a real copy. The load below then proves that
        // the copy still fits the checksum taken over from the base.
        EXPECT_FALSE(std::filesystem::equivalent(path_in("g-a", "index.nvxs"), path_in("g-c", "index.nvxs")));
        EXPECT_EQ(loaded_variant(), 1);
        EXPECT_EQ(load()->metadata.generation_id, "g-c");
    }
}

TEST_F(GenerationStoreTest, a_checkpoint_commit_of_a_generation_on_disk_only_switches_and_cleans_up) {
    commit("g-a", 1, 1);
    ASSERT_TRUE(store_.commit_checkpoint("g-a", metadata("g-c", 1)));
    // Switching back makes g-a active while g-c stays on disk, so the next commit of g-c has
    // something to switch.
    ASSERT_TRUE(store_.switch_manifest("g-a"));
    ASSERT_TRUE(sys::create_directories(sys::join_path(generations(), "g-x.tmp")));
    std::vector<sys::FileOp> changes;
    {
        sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
            // Records the operations that would make something new. No link and no copy may
            // appear, since g-c already holds its data.
            if (site.op == sys::FileOp::link || site.op == sys::FileOp::copy || site.op == sys::FileOp::create_directories ||
                site.op == sys::FileOp::create)
                changes.push_back(site.op);
            return std::nullopt;
        });
        auto committed = store_.commit_checkpoint("g-a", metadata("g-c", 1));
        ASSERT_TRUE(committed) << committed.error();
    }
    // The manifest's own temporary file and the store directory's check are all it makes.
    EXPECT_EQ(changes, (std::vector<sys::FileOp>{sys::FileOp::create_directories, sys::FileOp::create_directories,
                                                  sys::FileOp::create}));
    EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-c\"}\n");
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-a", "g-c"}));
}

TEST_F(GenerationStoreTest, a_checkpoint_commit_needs_the_base_metadata_and_names_its_steps) {
    commit("g-a", 1, 1);
    // Checksum and length come from the base's metadata, so an unknown base fails before any
    // directory for g-c is made.
    auto missing = store_.commit_checkpoint("g-none", metadata("g-c", 1));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("打开 JSON 文件失败: ")) << missing.error();
    EXPECT_EQ(generation_names(), std::vector<std::string>{"g-a"});

    const testing::StepText texts[] = {
        {sys::FileOp::create_directories, "/generations", 1, "创建 checkpoint generation 失败"},
        {sys::FileOp::remove_tree, "g-c.tmp", 1, "清理 checkpoint 临时 generation 失败"},
        {sys::FileOp::create_directories, "g-c.tmp", 1, "创建 checkpoint generation 失败"},
        {sys::FileOp::sync_directory, "g-c.tmp", 1, "提交 checkpoint generation 失败"},
        {sys::FileOp::rename, "g-c", 1, "提交 checkpoint generation 失败"},
    };
    // The five failures follow one another in the same store, so each round also starts from
    // whatever the one before left behind.
    for (const testing::StepText& step : texts) {
        SCOPED_TRACE(step.text);
        Result<GenerationMetadata> committed = make_error("not run");
        {
            testing::FailingStep failing(step);
            committed = store_.commit_checkpoint("g-a", metadata("g-c", 1));
        }
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), std::string(step.text) + ": boom");
        EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-a\"}\n");
    }
    // A temporary directory left by a failed step is cleared by the next commit of that id.
    ASSERT_TRUE(store_.commit_checkpoint("g-a", metadata("g-c", 1)));
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-a", "g-c"}));
}

TEST_F(GenerationStoreTest, a_generation_a_live_index_maps_stays_whole_until_a_cleanup_after_its_release) {
    commit("g-a", 1, 1);
    std::optional<LoadedMappedGeneration> live = load().value();
    {
        // While this object lives, the mapped data file can't be removed, whatever the platform
        // allows. Otherwise the commit of g-c would prune g-a.
        testing::MappedFilesStay stay({path_in("g-a", "index.nvxs")});
        commit("g-b", 2, 2);
        commit("g-c", 3, 3);
        EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-a", "g-b", "g-c"}));
        auto files = *sys::list_directory(store_.generation_dir("g-a"));
        std::sort(files.begin(), files.end());
        // Both files have to remain. If the metadata were deleted before the data proved
        // immovable, the directory would have no metadata, and cleanup leaves such directories
        // alone even after the release.
        EXPECT_EQ(files, (std::vector<std::string>{"index.nvxs", "metadata.json"}));
        EXPECT_EQ(variant_of(*live), 1);
        EXPECT_EQ(loaded_variant(), 3);
    }
    live.reset();
    // With the mapping gone, one cleanup catches up on both pending removals: g-a and g-b go, g-c
    // stays as the newest other.
    commit("g-d", 4, 4);
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-c", "g-d"}));
}

// A checkpoint commit killed part-way leaves a second name of the base's data file in its temporary
// directory; while a live index maps the base, the next commit of that id still succeeds.
TEST_F(GenerationStoreTest, a_checkpoint_commit_after_a_killed_one_succeeds_while_the_base_is_mapped) {
    commit("g-a", 1, 1);
    std::optional<LoadedMappedGeneration> live = load().value();
    // Builds by hand what the killed commit leaves: the temporary directory of g-c with a hard
    // link to g-a's data. The name is taken, and its content can't be deleted while g-a is mapped.
    ASSERT_TRUE(sys::create_directories(sys::join_path(generations(), "g-c.tmp")));
    std::filesystem::create_hard_link(testing::fs_path(path_in("g-a", "index.nvxs")),
                                      testing::fs_path(sys::join_path(generations(), "g-c.tmp/index.nvxs")));
    {
        testing::MappedFilesStay stay({path_in("g-a", "index.nvxs")});
        auto committed = store_.commit_checkpoint("g-a", metadata("g-c", 1));
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(manifest_text(), "{\"active_generation_id\":\"g-c\"}\n");
        EXPECT_EQ(load()->metadata.generation_id, "g-c");
        EXPECT_EQ(loaded_variant(), 1);
        EXPECT_EQ(variant_of(*live), 1);
        // What the failed commit left lies aside under a temporary name until it can be removed.
        const std::vector<std::string> names = generation_names();
        // The names are sorted, so the one set aside comes after "g-c", of which it is a longer
        // form. Ending in ".tmp" makes it a leftover that later cleanups pick up.
        ASSERT_EQ(names.size(), 3u);
        EXPECT_EQ(names[0], "g-a");
        EXPECT_EQ(names[1], "g-c");
        EXPECT_TRUE(names[2].starts_with("g-c.aside-") && names[2].ends_with(".tmp")) << names[2];
    }
    live.reset();
    // g-a and g-c share the time 1, so g-c stays by its greater name, and the directory set aside
    // can now be removed.
    commit("g-d", 2, 2);
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-c", "g-d"}));
}

// A checkpoint commit that fails while a live index maps its base cannot remove the second name of the
// base's data file it made: its temporary directory is set aside, for the first cleanup after the release.
TEST_F(GenerationStoreTest, a_checkpoint_commit_that_fails_while_the_base_is_mapped_sets_its_temporary_aside) {
    commit("g-a", 1, 1);
    std::optional<LoadedMappedGeneration> live = load().value();
    {
        // The extra function is a further hook. Failing the creation of metadata.json stops the
        // commit after the data file got its second name, which is the state this test needs.
        testing::MappedFilesStay stay({path_in("g-a", "index.nvxs")}, [](const sys::FaultSite& site) -> std::optional<std::string> {
            if (site.op == sys::FileOp::create && site.path.ends_with("metadata.json")) return "boom";
            return std::nullopt;
        });
        auto failed = store_.commit_checkpoint("g-a", metadata("g-c", 1));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "创建 JSON 文件失败: boom");
    }
    // No g-c may show up: the failed commit got no final name, and its temporary directory moved
    // out of the way of a later commit of the same id.
    const std::vector<std::string> names = generation_names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "g-a");
    EXPECT_TRUE(names[1].starts_with("g-c.aside-") && names[1].ends_with(".tmp")) << names[1];
    EXPECT_EQ(variant_of(*live), 1);
    live.reset();
    commit("g-d", 2, 2);
    // g-a survives this time because no g-c exists to take its place as the newest other.
    EXPECT_EQ(generation_names(), (std::vector<std::string>{"g-a", "g-d"}));
}

TEST_F(GenerationStoreTest, commits_from_several_threads_do_not_collide) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // Gives 24 different numbers, from 0 to 305 with t = 3 and i = 5. They serve as
                // id, time and variant, so no two commits share an id.
                const int variant = t * 100 + i;
                const GenerationMetadata m = metadata(generation_id(std::to_string(variant)), static_cast<uint64_t>(variant));
                // Failures are counted in an atomic and checked after the threads have joined, so
                // the threads share nothing else of their own.
                if (!store_.commit_with_fault(*variant_db(variant), m)) ++failures;
                // Other threads may switch the manifest or prune the generation this load is about
                // to open, so it must cope with one vanishing and still find another.
                if (!load()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    if (sys::kPlatformName == "win32") {
        // Windows cannot remove a generation that another thread still maps; a later commit prunes it.
        EXPECT_GE(generation_names().size(), 2u);
    } else {
        // Whichever commit cleaned up last leaves the active generation and one other.
        EXPECT_EQ(generation_names().size(), 2u);
    }
    EXPECT_NE(loaded_variant(), -1);
}

}  // namespace
}  // namespace norvex
