/*
 * Pins the forms that decide whether a stored index may be reused: root spellings, the hash of
 * exclude rules, compatibility and identity records, generation ids and their JSON.
 * VolumeCacheIdentity::make puts the normalized root and the rules hash into an identity, and
 * CacheCompatibility::evaluate weighs one pair of records against another. Many expected values
 * are literals, so a change to normalizing, hashing or field order fails a comparison here. The
 * tests share no mutable state and need no order.
 */
#include "store/index.hpp"

#include <gtest/gtest.h>

#include "sys/platform.hpp"

namespace norvex {
namespace {

TEST(Index, normalize_root_table) {
    struct Case {
        std::string_view root;
        std::string_view normalized;
    };
    // A path on a drive shrinks to the drive itself, so "c:\Windows\" gives "C:\", while a slash
    // path keeps its folders and letter case. The character before the colon need not be a letter:
    // "1:x" gives "1:\". Trailing separators go but doubled ones inside stay, as in "a//b//".
    // Blank input, U+3000 included, and bare separators fall back to "/".
    const Case cases[] = {
        {"", "/"},
        {" \t\u3000", "/"},
        {"/", "/"},
        {"\\", "/"},
        {"/Users/a/", "/Users/a"},
        {"/Users/A", "/Users/A"},
        {"  c:  ", "C:\\"},
        {"c:\\Windows\\", "C:\\"},
        {"d:\\Users\\a", "D:\\"},
        {"1:x", "1:\\"},
        {"\\\\srv\\share\\", "//srv/share"},
        {"a", "a"},
        {"a//b//", "a//b"},
        {"///", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_root(c.root), c.normalized) << c.root;
}

TEST(Index, recorded_root_table) {
    // Unlike normalize_root, this form keeps the folders after a drive: "c:\a\b\" gives "C:/a/b".
    // Repeated separators right after the drive collapse, and a bare drive still ends in a slash.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "/"},         {" c: ", "C:/"},         {"C:\\", "C:/"},        {"c:\\a\\b\\", "C:/a/b"},
        {"C:/a", "C:/a"},  {"C:\\\\a", "C:/a"}, {"/Users/A/", "/Users/A"}, {"\\\\srv\\share", "//srv/share"},
        {"/", "/"},        {"a", "a"},
    };
    for (const auto& [root, recorded] : cases) EXPECT_EQ(recorded_root(root), recorded) << root;
}

std::string rules_hash(std::vector<std::string> rules) {
    return VolumeCacheIdentity::make("/r", "vol", rules).exclude_rules_hash;
}

TEST(Index, exclude_rules_hash_ignores_order_repetition_case_and_blanks) {
    EXPECT_EQ(rules_hash({}), kNoExcludeRulesHash);
    EXPECT_EQ(rules_hash({" Node_Modules\t"}), rules_hash({"node_modules"}));
    EXPECT_EQ(rules_hash({".git", "node_modules"}), rules_hash({"node_modules", ".git", ".GIT"}));
    // A blank rule is not simply dropped: beside "a" it changes the hash. Blanks on their own trim
    // and merge into one empty entry, which hashes like an empty list.
    EXPECT_NE(rules_hash({"", "a"}), rules_hash({"a"}));
    EXPECT_EQ(rules_hash({"", "  "}), kNoExcludeRulesHash);
    EXPECT_EQ(rules_hash({"a"}), "af63dc4c8601ec8c");
    // Lowering Σ letter by letter gives σ, which would not match ς, so the hash needs a lowering
    // that handles the sigma at a word's end.
    EXPECT_EQ(rules_hash({"ΑΣ"}), rules_hash({"ας"}));

    const VolumeCacheIdentity identity = VolumeCacheIdentity::make(" c:\\x ", "vol-1", {});
    EXPECT_EQ(identity.normalized_root, "C:\\");
    EXPECT_EQ(identity.volume_identity, "vol-1");
}

TEST(Index, records_of_this_build) {
    const IndexCompatibility c = current_compatibility();
    // evaluate compares these values, so raising a version or renaming the ABI makes caches that
    // carry the former values Incompatible.
    EXPECT_EQ(c, (IndexCompatibility{4, "norvex-napi-v2", 1, std::string(sys::kPlatformName), "x64"}));
}

TEST(Index, evaluate_compares_every_field_but_nothing_else) {
    const IndexCompatibility compat = current_compatibility();
    const VolumeCacheIdentity identity = VolumeCacheIdentity::make("/r", "vol", {});
    auto evaluate = [&](IndexCompatibility c, VolumeCacheIdentity i) {
        return CacheCompatibility::evaluate(c, i, compat, identity);
    };
    EXPECT_EQ(evaluate(compat, identity), CacheCompatibility::Compatible);

    auto with_compat = [&](auto change) {
        IndexCompatibility c = compat;
        change(c);
        return evaluate(c, identity);
    };
    auto with_identity = [&](auto change) {
        VolumeCacheIdentity i = identity;
        change(i);
        return evaluate(compat, i);
    };
    EXPECT_EQ(with_compat([](auto& c) { c.index_format_version = 5; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_compat([](auto& c) { c.normalization_rules_version = 2; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_compat([](auto& c) { c.native_abi = "other"; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_compat([](auto& c) { c.platform = "linux"; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_compat([](auto& c) { c.arch = "arm64"; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_identity([](auto& i) { i.normalized_root = "/R"; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_identity([](auto& i) { i.volume_identity = "vol2"; }), CacheCompatibility::Incompatible);
    EXPECT_EQ(with_identity([](auto& i) { i.exclude_rules_hash = rules_hash({"x"}); }), CacheCompatibility::Incompatible);
}

TEST(Index, generation_id_hashes_the_parts_joined_by_nul) {
    EXPECT_EQ(generation_id("a", "b"), "g-e5d29919042666b2");
    // The separator keeps part boundaries in the hash; plain joining would feed "ab" to both calls
    // and give equal ids.
    EXPECT_NE(generation_id("ab"), generation_id("a", "b"));
    EXPECT_EQ(generation_id(""), "g-cbf29ce484222325");
    const std::string id = generation_id(std::string("vol"), "no-journal", "17", "4");
    EXPECT_EQ(id.size(), 18u);
    EXPECT_EQ(id.rfind("g-", 0), 0u);
}

TEST(Index, enum_texts) {
    EXPECT_EQ(to_text(IndexOperationMode::LoadedCache), "loaded-cache");
    EXPECT_EQ(to_text(IndexOperationMode::IncrementallySynced), "incrementally-synced");
    EXPECT_EQ(to_text(IndexOperationMode::FullyRebuilt), "fully-rebuilt");
    const FullRebuildReason reasons[] = {FullRebuildReason::JournalGap, FullRebuildReason::VolumeChanged,
                                         FullRebuildReason::UnsupportedFs, FullRebuildReason::Permission,
                                         FullRebuildReason::CacheIncompatible};
    const std::string_view texts[] = {"journal-gap", "volume-changed", "unsupported-fs", "permission", "cache-incompatible"};
    // The two arrays pair up by position and the bound is written out, so a new reason needs an
    // entry in both and a higher bound to be checked.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(to_text(reasons[i]), texts[i]);
}

TEST(Index, json_forms_are_compact_in_declared_order_and_read_back) {
    EXPECT_EQ(*json::to_compact(to_json(current_compatibility())),
              R"({"index_format_version":4,"native_abi":"norvex-napi-v2","normalization_rules_version":1,"platform":")" +
                  std::string(sys::kPlatformName) + R"(","arch":"x64"})");
    const VolumeCacheIdentity identity{"/r", "vol", "cbf29ce484222325"};
    EXPECT_EQ(*json::to_compact(to_json(identity)),
              R"({"normalized_root":"/r","volume_identity":"vol","exclude_rules_hash":"cbf29ce484222325"})");
    // next_usn is carried as text. The value here is 2^64 - 1, the largest unsigned 64-bit number,
    // which a JSON reader storing numbers as doubles would round.
    const VolumeIndexCheckpoint checkpoint{"vol", "j1", "18446744073709551615", "g-1", 4};
    EXPECT_EQ(*json::to_compact(to_json(std::optional(checkpoint))),
              R"({"volume_identity":"vol","journal_id":"j1","next_usn":"18446744073709551615","generation_id":"g-1","index_format_version":4})");
    EXPECT_EQ(*json::to_compact(to_json(std::optional<VolumeIndexCheckpoint>{})), "null");

    EXPECT_EQ(*read_volume_cache_identity(json::Value::parse(*json::to_compact(to_json(identity)))), identity);
    EXPECT_EQ(*read_volume_index_checkpoint(json::Value::parse(*json::to_compact(to_json(std::optional(checkpoint))))),
              checkpoint);
    // An array is accepted as well as an object; its values are matched by position, in declared
    // order.
    EXPECT_EQ(*read_index_compatibility(*json::parse(R"([4,"norvex-napi-v2",1,")" + std::string(sys::kPlatformName) + R"(","x64"])")),
              current_compatibility());
}

TEST(Index, compatibility_reader_table) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Key order and unknown keys are tolerated, as the first case shows. A missing field, a
    // fraction, a negative, a quoted number, a null string and an array one value short are
    // refused, not replaced by defaults.
    const Case cases[] = {
        {R"({"arch":"x64","platform":"macos","normalization_rules_version":1,"native_abi":"n","index_format_version":4,"extra":{"x":[1]}})", true},
        {R"({"index_format_version":4,"native_abi":"n","normalization_rules_version":1,"platform":"macos"})", false},
        {R"({"index_format_version":4.5,"native_abi":"n","normalization_rules_version":1,"platform":"macos","arch":"x64"})", false},
        {R"({"index_format_version":-1,"native_abi":"n","normalization_rules_version":1,"platform":"macos","arch":"x64"})", false},
        {R"({"index_format_version":"4","native_abi":"n","normalization_rules_version":1,"platform":"macos","arch":"x64"})", false},
        {R"({"index_format_version":4,"native_abi":null,"normalization_rules_version":1,"platform":"macos","arch":"x64"})", false},
        {R"([4,"n",1,"macos"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_index_compatibility(*json::parse(c.text)).ok(), c.ok) << c.text;
}

}  // namespace
}  // namespace norvex
