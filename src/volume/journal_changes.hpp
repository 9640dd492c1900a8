// The entry-level changes the change journal yields: UsnChange, the one change type that flows from the
// journal to the overlay, the write-ahead log and the add-on's incremental sync; its JSON form; and the
// turning of journal records into changes, which joins the two halves of a rename through a pending map
// that its caller owns, so that a pair split across two reads is still joined.
//
// Thread safety: plain values and functions; a pending map belongs to one caller (one volume's worker).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/small_text.hpp"
#include "volume/journal.hpp"

namespace norvex {

enum class UsnChangeKind : uint8_t { Create = 0, Delete = 1, Rename = 2, Metadata = 3 };

// The fields of a change to one entry under one name. The kind only keeps the variants apart.
template <UsnChangeKind Kind>
struct UsnEntryChange {
    uint64_t frn = 0;
    uint64_t parent_frn = 0;
    SmallText name;
    bool is_dir = false;
    bool operator==(const UsnEntryChange&) const = default;
};

// A rename; old_name is empty and old_parent_frn 0 when the old half was not seen.
struct UsnRename {
    uint64_t frn = 0;
    uint64_t old_parent_frn = 0;
    SmallText old_name;
    uint64_t new_parent_frn = 0;
    SmallText new_name;
    bool is_dir = false;  // from the new-name record
    bool operator==(const UsnRename&) const = default;
};

// A tagged union whose variant index is its tag (0 to 3, the order of UsnChangeKind). Numbers are 48-bit
// file reference numbers, sequence bits cleared.
struct UsnChange {
    using Create = UsnEntryChange<UsnChangeKind::Create>;
    using Delete = UsnEntryChange<UsnChangeKind::Delete>;
    using Rename = UsnRename;
    using Metadata = UsnEntryChange<UsnChangeKind::Metadata>;

    std::variant<Create, Delete, Rename, Metadata> value;

    UsnChangeKind kind() const { return static_cast<UsnChangeKind>(value.index()); }
    uint64_t frn() const {
        return std::visit([](const auto& change) { return change.frn; }, value);
    }
    bool is_dir() const {
        return std::visit([](const auto& change) { return change.is_dir; }, value);
    }
    bool operator==(const UsnChange&) const = default;
};

// USN_REASON bits the changes are read from.
inline constexpr uint32_t kReasonFileCreate = 0x00000100;
inline constexpr uint32_t kReasonFileDelete = 0x00000200;
inline constexpr uint32_t kReasonRenameOldName = 0x00001000;
inline constexpr uint32_t kReasonRenameNewName = 0x00002000;
// Every bit from 0x1 to 0x200000 but the four above: data, attribute, security, link and stream changes.
inline constexpr uint32_t kReasonMetadataMask = 0x003FCCFF;

// Mixes the bits of a file reference number, whose low bits alone would cluster.
struct FrnHash {
    size_t operator()(uint64_t frn) const noexcept { return static_cast<size_t>((frn * 0x9E3779B97F4A7C15) >> 32); }
};

// Old-name records of renames whose new name has not been seen yet, oldest first, by frn. A key is
// present only while its vector is not empty.
using PendingRenames = std::unordered_map<uint64_t, std::vector<JournalRecord>, FrnHash>;

// Appends the changes of records, in record order, to out; pairs renames through pending. A new name with
// nothing pending becomes a Rename with an empty old name and old parent 0.
void records_to_changes(std::span<const JournalRecord> records, PendingRenames& pending, std::vector<UsnChange>& out);
std::vector<UsnChange> records_to_changes(std::span<const JournalRecord> records, PendingRenames& pending);

inline constexpr std::string_view kUnpairedRenameOld = "rename old 缺少 new 配对，不能安全应用部分索引";

// The changes of a self-contained batch; an old name left without its new name fails the whole batch.
Result<std::vector<UsnChange>> journal_batch_to_changes(std::span<const JournalRecord> records);

// Compact JSON written straight into a buffer, byte for byte what the JSON layer's writer gives for the same
// value, without building a document: the write-ahead log's records (a batch can hold thousands of
// changes) and the delta identity of a sync are written with it, so both hold a change in the same bytes.
// Texts that are not UTF-8 are written as they are and noted; the caller refuses the result.
class ChangeJsonWriter {
public:
    explicit ChangeJsonWriter(std::string& out) : out_(out) {}

    void raw(std::string_view bytes) { out_ += bytes; }
    void number(uint64_t value);
    void boolean(bool value) { raw(value ? "true" : "false"); }
    // A JSON string: '"' and '\' escaped, control characters as \b \t \n \f \r or \u00xx.
    void text(std::string_view bytes);

    // One "key":value member, after a comma unless it is the first of its object.
    void number_field(std::string_view name, uint64_t value, bool first = false) {
        key(name, first);
        number(value);
    }
    void text_field(std::string_view name, std::string_view value, bool first = false) {
        key(name, first);
        text(value);
    }
    void bool_field(std::string_view name, bool value, bool first = false) {
        key(name, first);
        boolean(value);
    }

    // {"<variant>":{<fields in declared order>}}, and a list of them as an array.
    void change(const UsnChange& change);
    void changes(std::span<const UsnChange> changes);

    bool utf8() const { return utf8_; }

private:
    void key(std::string_view name, bool first);
    void escape(unsigned char byte);

    std::string& out_;
    bool utf8_ = true;
};

inline constexpr std::string_view kNotUtf8 = "a text is not valid UTF-8";

// The changes as the compact JSON array the write-ahead log stores them in ("[]" when there are none): the
// text that stands for a batch in the id of the generation a sync makes of it.
Result<std::string> delta_identity(std::span<const UsnChange> changes);

// JSON: {"<variant>":{<fields in declared order>}}; a list is an array of those. Reading accepts the fields
// in any order or as an array of the values, and skips keys that are not fields of the variant.
json::Document to_json(const UsnChange& change);
json::Document to_json(std::span<const UsnChange> changes);
Result<UsnChange> read_usn_change(const json::Value& value);
Result<std::vector<UsnChange>> read_usn_changes(const json::Value& value);

}  // namespace norvex
