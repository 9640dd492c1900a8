/*
 * Turns journal records into typed changes and carries those changes to and from JSON. Records go
 * through records_to_changes, which parks the old half of a rename in the caller's map and takes
 * it out when the new name arrives. Writing has two routes that must agree on names and field
 * order: ChangeJsonWriter appends text directly, while to_json builds a document. read_usn_change
 * is the way back, choosing the variant by its single key. Bad text does not stop the writer, so
 * utf8() has to be checked after writing, as delta_identity does.
 */
#include "volume/journal_changes.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "base/unicode.hpp"

namespace norvex {

namespace {

// A record with one of these bits yields no Metadata change, even if it carries metadata bits too:
// reason 0x101 gives one Create and nothing else.
constexpr uint32_t kNameChangeBits = kReasonFileCreate | kReasonFileDelete | kReasonRenameOldName | kReasonRenameNewName;

// Indexed by the variant index when writing and by fixed positions when reading, so the order must
// stay that of the alternatives in UsnChange; a swap would label one kind with another's name.
constexpr std::array<std::string_view, 4> kVariantNames = {"Create", "Delete", "Rename", "Metadata"};
constexpr std::array<std::string_view, 4> kEntryFields = {"frn", "parent_frn", "name", "is_dir"};
constexpr std::array<std::string_view, 6> kRenameFields = {"frn",           "old_parent_frn", "old_name",
                                                           "new_parent_frn", "new_name",       "is_dir"};

template <UsnChangeKind Kind>
UsnChange entry_change(const JournalRecord& r) {
    return {UsnEntryChange<Kind>{r.frn, r.parent_frn, r.name, r.is_dir}};
}

// The newest pending old name of frn, taken out of the map.
std::optional<JournalRecord> take_old_name(PendingRenames& pending, uint64_t frn) {
    const auto it = pending.find(frn);
    if (it == pending.end()) return std::nullopt;
    JournalRecord old = std::move(it->second.back());
    it->second.pop_back();
    // Dropping the emptied entry keeps the rule that a present key holds at least one record.
    // back() above relies on it, and journal_batch_to_changes reads an empty map as nothing left
    // unpaired.
    if (it->second.empty()) pending.erase(it);
    return old;
}

json::Document fields_json(const UsnRename& r) {
    json::Document fields = json::Document::object();
    fields["frn"] = r.frn;
    fields["old_parent_frn"] = r.old_parent_frn;
    fields["old_name"] = r.old_name.view();
    fields["new_parent_frn"] = r.new_parent_frn;
    fields["new_name"] = r.new_name.view();
    fields["is_dir"] = r.is_dir;
    return fields;
}

template <UsnChangeKind Kind>
json::Document fields_json(const UsnEntryChange<Kind>& e) {
    json::Document fields = json::Document::object();
    fields["frn"] = e.frn;
    fields["parent_frn"] = e.parent_frn;
    fields["name"] = e.name.view();
    fields["is_dir"] = e.is_dir;
    return fields;
}

// The field reads are not checked one by one; finish is the single place where a failed read can
// come out as an error, so the change must leave through it.
Result<UsnChange> read_rename(const json::Value& value) {
    json::RecordReader r(value, kRenameFields, json::UnknownKeys::skip, json::ArrayForm::accepted);
    UsnRename rename;
    rename.frn = r.u64("frn");
    rename.old_parent_frn = r.u64("old_parent_frn");
    rename.old_name = r.text("old_name");
    rename.new_parent_frn = r.u64("new_parent_frn");
    rename.new_name = r.text("new_name");
    rename.is_dir = r.boolean("is_dir");
    return r.finish(UsnChange{std::move(rename)});
}

template <UsnChangeKind Kind>
Result<UsnChange> read_entry_change(const json::Value& value) {
    json::RecordReader r(value, kEntryFields, json::UnknownKeys::skip, json::ArrayForm::accepted);
    UsnEntryChange<Kind> entry;
    entry.frn = r.u64("frn");
    entry.parent_frn = r.u64("parent_frn");
    entry.name = r.text("name");
    entry.is_dir = r.boolean("is_dir");
    return r.finish(UsnChange{std::move(entry)});
}

std::string expected_variants() {
    std::string text = "expected one of";
    for (size_t i = 0; i < kVariantNames.size(); ++i) text += (i ? ", `" : " `") + std::string(kVariantNames[i]) + "`";
    return text;
}

}  // namespace

void records_to_changes(std::span<const JournalRecord> records, PendingRenames& pending, std::vector<UsnChange>& out) {
    for (const JournalRecord& r : records) {
        // The old-name test comes before the new-name test, so a record with both bits (0x3000) is
        // parked and taken back at once, giving a Rename whose old and new names and parents are
        // equal.
        if (r.reason & kReasonRenameOldName) pending[r.frn].push_back(r);
        if (r.reason & kReasonRenameNewName) {
            std::optional<JournalRecord> old = take_old_name(pending, r.frn);
            out.push_back({UsnRename{r.frn, old ? old->parent_frn : 0, old ? std::move(old->name) : SmallText(),
                                     r.parent_frn, r.name, r.is_dir}});
        }
        if (r.reason & kReasonFileCreate) out.push_back(entry_change<UsnChangeKind::Create>(r));
        if (r.reason & kReasonFileDelete) out.push_back(entry_change<UsnChangeKind::Delete>(r));
        // A reason with neither name nor metadata bits, such as 0x80000000 alone, adds nothing;
        // with 0x80000001 the low bit is in the mask and a Metadata change follows.
        if (!(r.reason & kNameChangeBits) && (r.reason & kReasonMetadataMask))
            out.push_back(entry_change<UsnChangeKind::Metadata>(r));
    }
}

std::vector<UsnChange> records_to_changes(std::span<const JournalRecord> records, PendingRenames& pending) {
    std::vector<UsnChange> out;
    out.reserve(records.size());
    records_to_changes(records, pending, out);
    return out;
}

// Pairing starts from an empty local map, so an old half from an earlier batch cannot be found
// here: its new name becomes a Rename without an old name, which passes, while a leftover old name
// fails.
Result<std::vector<UsnChange>> journal_batch_to_changes(std::span<const JournalRecord> records) {
    PendingRenames pending;
    std::vector<UsnChange> changes = records_to_changes(records, pending);
    if (!pending.empty()) return make_error(std::string(kUnpairedRenameOld));
    return changes;
}

// -- compact writer ---------------------------------------------------------------------------------------

void ChangeJsonWriter::number(uint64_t value) {
    // Twenty digits hold the largest value, 18446744073709551615, so to_chars cannot run out of
    // room and its error code needs no look.
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<size_t>(end - digits));
}

// Copies stretches that need no escape in one piece; run marks the first byte not yet written. For
// a"b the quote at index 1 flushes a, sets run to 2 and adds the escape, and the final append
// writes b. Bytes from 0x80 up pass unchanged, so multi-byte characters stay whole.
void ChangeJsonWriter::text(std::string_view bytes) {
    if (!unicode::is_valid_utf8(bytes)) utf8_ = false;
    out_ += '"';
    size_t run = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out_.append(bytes.data() + run, i - run);
        run = i + 1;
        escape(byte);
    }
    out_.append(bytes.data() + run, bytes.size() - run);
    out_ += '"';
}

void ChangeJsonWriter::key(std::string_view name, bool first) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
}

void ChangeJsonWriter::escape(unsigned char byte) {
    switch (byte) {
        case '"': raw("\\\""); return;
        case '\\': raw("\\\\"); return;
        case '\b': raw("\\b"); return;
        case '\t': raw("\\t"); return;
        case '\n': raw("\\n"); return;
        case '\f': raw("\\f"); return;
        case '\r': raw("\\r"); return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out_.append(escaped, sizeof escaped);
        }
    }
}

namespace {

// Field names and order repeat those of fields_json; changing one without the other would make the
// two JSON forms differ.
template <UsnChangeKind Kind>
void write_fields(ChangeJsonWriter& w, const UsnEntryChange<Kind>& entry) {
    w.number_field("frn", entry.frn, true);
    w.number_field("parent_frn", entry.parent_frn);
    w.text_field("name", entry.name);
    w.bool_field("is_dir", entry.is_dir);
}

void write_fields(ChangeJsonWriter& w, const UsnRename& rename) {
    w.number_field("frn", rename.frn, true);
    w.number_field("old_parent_frn", rename.old_parent_frn);
    w.text_field("old_name", rename.old_name);
    w.number_field("new_parent_frn", rename.new_parent_frn);
    w.text_field("new_name", rename.new_name);
    w.bool_field("is_dir", rename.is_dir);
}

}  // namespace

void ChangeJsonWriter::change(const UsnChange& change) {
    raw("{\"");
    raw(kVariantNames[change.value.index()]);
    raw("\":{");
    std::visit([&](const auto& fields) { write_fields(*this, fields); }, change.value);
    raw("}}");
}

void ChangeJsonWriter::changes(std::span<const UsnChange> changes) {
    raw("[");
    for (size_t i = 0; i < changes.size(); ++i) {
        if (i != 0) raw(",");
        change(changes[i]);
    }
    raw("]");
}

Result<std::string> delta_identity(std::span<const UsnChange> changes) {
    std::string identity;
    identity.reserve(128);
    ChangeJsonWriter w(identity);
    w.changes(changes);
    if (!w.utf8()) return make_error(std::string("序列化 delta identity 失败: ") + std::string(kNotUtf8));
    return identity;
}

json::Document to_json(const UsnChange& change) {
    json::Document out = json::Document::object();
    out[std::string(kVariantNames[change.value.index()])] =
        std::visit([](const auto& variant) { return fields_json(variant); }, change.value);
    return out;
}

json::Document to_json(std::span<const UsnChange> changes) {
    json::Document out = json::Document::array();
    for (const UsnChange& change : changes) out.push_back(to_json(change));
    return out;
}

Result<UsnChange> read_usn_change(const json::Value& value) {
    // An empty object or one with two variants is refused here, which makes begin() below valid
    // and its key the only one.
    if (!value.is_object() || value.size() != 1)
        return make_error("invalid type: expected an object with one key, the variant, " + expected_variants());
    const auto variant = value.begin();
    const std::string& name = variant.key();
    const json::Value& fields = variant.value();
    if (name == kVariantNames[0]) return read_entry_change<UsnChangeKind::Create>(fields);
    if (name == kVariantNames[1]) return read_entry_change<UsnChangeKind::Delete>(fields);
    if (name == kVariantNames[2]) return read_rename(fields);
    if (name == kVariantNames[3]) return read_entry_change<UsnChangeKind::Metadata>(fields);
    return make_error("unknown variant `" + name + "`, " + expected_variants());
}

Result<std::vector<UsnChange>> read_usn_changes(const json::Value& value) {
    return json::read_sequence(value, read_usn_change);
}

}  // namespace norvex
