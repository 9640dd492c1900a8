/*
 * Reduces the facts that decide whether an index can be reused to comparable plain values, and
 * reads and writes those values as JSON. Roots and exclude rules are first brought to one
 * spelling, then kept as text or hashed, so that comparing records field by field compares what
 * they describe. The identity and compatibility records made here are what evaluate sets against
 * the stored ones. The functions share no mutable state and need no order of calls.
 */
#include "store/index.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/fnv.hpp"
#include "base/unicode.hpp"
#include "sys/platform.hpp"

namespace norvex {

namespace {

// Joins with single NUL bytes between neighbours.
std::string join_with_nul(auto begin, auto end) {
    // The separator keeps the split between parts visible to the hash: "ab","c" and "a","bc" would
    // otherwise join to the same text. An empty range gives the empty text.
    std::string joined;
    for (auto it = begin; it != end; ++it) {
        if (it != begin) joined += '\0';
        joined += *it;
    }
    return joined;
}

// These lists name the keys a reader knows, and unknown keys are skipped. A key added to one of
// the to_json functions below therefore has to be added to its list and its reader as well.
constexpr std::array<std::string_view, 5> kCompatibilityFields = {
    "index_format_version", "native_abi", "normalization_rules_version", "platform", "arch"};
constexpr std::array<std::string_view, 3> kIdentityFields = {"normalized_root", "volume_identity", "exclude_rules_hash"};
constexpr std::array<std::string_view, 5> kCheckpointFields = {"volume_identity", "journal_id", "next_usn",
                                                               "generation_id", "index_format_version"};

json::RecordReader lenient_reader(const json::Value& value, std::span<const std::string_view> fields) {
    return json::RecordReader(value, fields, json::UnknownKeys::skip, json::ArrayForm::accepted);
}

}  // namespace

std::string normalize_root(std::string_view root) {
    const std::string_view trimmed = unicode::trim_white_space(root);
    // Only the drive survives: " d:/data " becomes "D:\", so all roots on one drive share this
    // text. recorded_root keeps the rest of the path.
    if (trimmed.size() >= 2 && trimmed[1] == ':') {
        return std::string{unicode::ascii_upper(trimmed[0]), ':', '\\'};
    }
    std::string result(trimmed);
    // Backslashes go first, so that the trimming below has a single separator to look for: "\tmp\"
    // becomes "/tmp/" and then "/tmp".
    std::replace(result.begin(), result.end(), '\\', '/');
    if (result.empty()) return "/";
    if (result.size() == 1) return result;
    // A root made only of separators keeps one of them rather than becoming empty.
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::string recorded_root(std::string_view root) {
    std::string_view rest = unicode::trim_white_space(root);
    const bool drive = rest.size() >= 2 && rest[1] == ':';
    std::string result;
    if (drive) {
        // The drive brings its own separator, so those that follow it in the input are dropped:
        // "c:\\Users\" starts as "C:/", takes "Users/" and ends as "C:/Users".
        result = {unicode::ascii_upper(rest[0]), ':', '/'};
        rest.remove_prefix(2);
        while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    }
    for (const char c : rest) result += c == '\\' ? '/' : c;
    // Only a root without a drive can be empty here, as a drive has already put three characters
    // in. The loop below stops at three or one characters, so "C:/" and "/" keep their separator.
    if (result.empty()) return "/";
    while (result.size() > (drive ? 3 : 1) && result.back() == '/') result.pop_back();
    return result;
}

VolumeCacheIdentity VolumeCacheIdentity::make(std::string_view root, std::string_view volume_identity,
                                              std::span<const std::string> exclude_rules) {
    std::vector<std::string> rules;
    rules.reserve(exclude_rules.size());
    // Trimming and lower-casing come before the sort, so that " Build" and "build" become equal
    // neighbours; unique drops only neighbouring duplicates.
    for (const std::string& rule : exclude_rules) rules.push_back(unicode::lower_full(unicode::trim_white_space(rule)));
    std::sort(rules.begin(), rules.end());
    rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
    // An empty rule list joins to the empty text, whose hash is kNoExcludeRulesHash.
    return VolumeCacheIdentity{normalize_root(root), std::string(volume_identity),
                               fnv1a64_text(join_with_nul(rules.begin(), rules.end()))};
}

IndexCompatibility current_compatibility() { return compatibility_for(sys::kPlatformName); }

IndexCompatibility compatibility_for(std::string_view platform) {
    // The architecture is a fixed text; the platform is the one value the caller chooses.
    return IndexCompatibility{kIndexFormatVersion, std::string(kNativeAbi), kNormalizationRulesVersion,
                              std::string(platform), "x64"};
}

CacheCompatibility CacheCompatibility::evaluate(const IndexCompatibility& stored_compatibility,
                                                const VolumeCacheIdentity& stored_identity,
                                                const IndexCompatibility& current_compatibility,
                                                const VolumeCacheIdentity& current_identity) {
    // Whole records are compared, so a field added to either struct takes part through its
    // defaulted ==. The parameter current_compatibility hides the function of that name in here.
    const bool same = stored_compatibility == current_compatibility && stored_identity == current_identity;
    return same ? Compatible : Incompatible;
}

std::string generation_id_of(std::initializer_list<std::string_view> parts) {
    // The order of the parts counts, and so does an empty part, which still adds its separator:
    // "a","" gives another text than "a" alone.
    return "g-" + fnv1a64_text(join_with_nul(parts.begin(), parts.end()));
}

std::string_view to_text(IndexOperationMode mode) {
    switch (mode) {
        case IndexOperationMode::LoadedCache: return "loaded-cache";
        case IndexOperationMode::IncrementallySynced: return "incrementally-synced";
        case IndexOperationMode::FullyRebuilt: return "fully-rebuilt";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new enumerator has no case.
    return "";
}

std::string_view to_text(FullRebuildReason reason) {
    switch (reason) {
        case FullRebuildReason::JournalGap: return "journal-gap";
        case FullRebuildReason::VolumeChanged: return "volume-changed";
        case FullRebuildReason::UnsupportedFs: return "unsupported-fs";
        case FullRebuildReason::Permission: return "permission";
        case FullRebuildReason::CacheIncompatible: return "cache-incompatible";
    }
    return "";
}

json::Document to_json(const IndexCompatibility& c) {
    return json::Document{{"index_format_version", c.index_format_version},
                          {"native_abi", c.native_abi},
                          {"normalization_rules_version", c.normalization_rules_version},
                          {"platform", c.platform},
                          {"arch", c.arch}};
}

json::Document to_json(const VolumeCacheIdentity& i) {
    return json::Document{{"normalized_root", i.normalized_root},
                          {"volume_identity", i.volume_identity},
                          {"exclude_rules_hash", i.exclude_rules_hash}};
}

json::Document to_json(const std::optional<VolumeIndexCheckpoint>& checkpoint) {
    if (!checkpoint) return nullptr;
    const VolumeIndexCheckpoint& c = *checkpoint;
    return json::Document{{"volume_identity", c.volume_identity},
                          {"journal_id", c.journal_id},
                          {"next_usn", c.next_usn},
                          {"generation_id", c.generation_id},
                          {"index_format_version", c.index_format_version}};
}

Result<IndexCompatibility> read_index_compatibility(const json::Value& value) {
    // The field reads return plain values and report no failure themselves; the Result comes from
    // finish, so the record counts as read only after that call. The other two readers work the
    // same way.
    auto r = lenient_reader(value, kCompatibilityFields);
    IndexCompatibility c;
    c.index_format_version = r.u32("index_format_version");
    c.native_abi = r.text("native_abi");
    c.normalization_rules_version = r.u32("normalization_rules_version");
    c.platform = r.text("platform");
    c.arch = r.text("arch");
    return r.finish(std::move(c));
}

Result<VolumeCacheIdentity> read_volume_cache_identity(const json::Value& value) {
    auto r = lenient_reader(value, kIdentityFields);
    VolumeCacheIdentity i;
    i.normalized_root = r.text("normalized_root");
    i.volume_identity = r.text("volume_identity");
    i.exclude_rules_hash = r.text("exclude_rules_hash");
    return r.finish(std::move(i));
}

Result<VolumeIndexCheckpoint> read_volume_index_checkpoint(const json::Value& value) {
    auto r = lenient_reader(value, kCheckpointFields);
    VolumeIndexCheckpoint c;
    c.volume_identity = r.text("volume_identity");
    // The journal id and position stay text: nothing here parses them or checks their range.
    c.journal_id = r.text("journal_id");
    c.next_usn = r.text("next_usn");
    c.generation_id = r.text("generation_id");
    c.index_format_version = r.u32("index_format_version");
    return r.finish(std::move(c));
}

}  // namespace norvex
