/*
 * Converts the status document and its reasons between structs and JSON text. Writing builds a
 * document for each nested record and prints the whole compactly. Reading parses the text, then
 * hands each record to a RecordReader bound to that record's field list; the read functions take
 * the fields one by one and finish gives the record or the error. A new field therefore needs four
 * changes that agree: the struct member, its name in the list, a line in to_document and a line in
 * the read function.
 */
#include "protocol/status.hpp"

#include "base/json.hpp"

namespace norvex {

namespace {

using json::Document;
using json::Value;

// Declared field order of each record: the key order the writer emits and the order of the array form.
constexpr std::array<std::string_view, 13> kStatusFields{
    "schemaVersion", "daemonProtocolVersion", "daemonInstanceId", "platform",     "lifecycle", "daemonReachable",
    "searchable",    "indexRevision",         "counts",           "capabilities", "freshness", "targets",
    "reason"};
constexpr std::array<std::string_view, 3> kCountsFields{"total", "files", "dirs"};
constexpr std::array<std::string_view, 5> kCapabilitiesFields{
    "continuousFreshness", "refreshBarrier", "incrementalCheckpoint", "perTargetFreshness", "elevation"};
constexpr std::array<std::string_view, 5> kFreshnessFields{
    "mode", "phase", "needsElevation", "lastSuccessfulUpdateAtUnixMs", "lastObservedChangeAtUnixMs"};
// Holds the names that to_document may leave out as well, since a key that is absent from this
// list counts as unknown when it is read.
constexpr std::array<std::string_view, 10> kTargetFields{"id",
                                                         "kind",
                                                         "root",
                                                         "searchable",
                                                         "indexRevision",
                                                         "freshnessPhase",
                                                         "activeGenerationId",
                                                         "durableNextUsn",
                                                         "lastSuccessfulUpdateAtUnixMs",
                                                         "reason"};
constexpr std::array<std::string_view, 3> kReasonFields{"code", "recoverable", "message"};

// ---- writing

template <class E>
Document enum_value(E value) {
    // Makes a string of its own from the enum's text, so the document holds a JSON string that
    // does not depend on the table.
    return std::string(enum_text(value));
}

// For fields whose key is written even without a value: an empty optional becomes an explicit
// null. Fields that are left out instead are tested with an if where they are written.
template <class T>
Document or_null(const std::optional<T>& value) {
    // Both branches are made Documents because the conditional needs one common type.
    return value ? Document(*value) : Document(nullptr);
}

Document to_document(const SearchStatusReason& reason) {
    Document d = Document::object();
    d["code"] = enum_value(reason.code);
    d["recoverable"] = reason.recoverable;
    d["message"] = reason.message;
    return d;
}

Document to_document(const SearchCounts& counts) {
    Document d = Document::object();
    d["total"] = counts.total;
    d["files"] = counts.files;
    d["dirs"] = counts.dirs;
    return d;
}

Document to_document(const SearchCapabilities& caps) {
    Document d = Document::object();
    d["continuousFreshness"] = caps.continuous_freshness;
    d["refreshBarrier"] = caps.refresh_barrier;
    d["incrementalCheckpoint"] = caps.incremental_checkpoint;
    d["perTargetFreshness"] = caps.per_target_freshness;
    d["elevation"] = enum_value(caps.elevation);
    return d;
}

Document to_document(const SearchFreshnessStatus& freshness) {
    Document d = Document::object();
    d["mode"] = enum_value(freshness.mode);
    d["phase"] = enum_value(freshness.phase);
    d["needsElevation"] = freshness.needs_elevation;
    d["lastSuccessfulUpdateAtUnixMs"] = or_null(freshness.last_successful_update_at_unix_ms);
    d["lastObservedChangeAtUnixMs"] = or_null(freshness.last_observed_change_at_unix_ms);
    return d;
}

// Absence is written in two ways here: indexRevision and lastSuccessfulUpdateAtUnixMs become null,
// while activeGenerationId, durableNextUsn and reason lose their key. Changing one into the other
// changes the document that clients see.
Document to_document(const SearchTargetStatus& target) {
    Document d = Document::object();
    d["id"] = target.id;
    d["kind"] = enum_value(target.kind);
    d["root"] = target.root;
    d["searchable"] = target.searchable;
    d["indexRevision"] = or_null(target.index_revision);
    d["freshnessPhase"] = enum_value(target.freshness_phase);
    if (target.active_generation_id) d["activeGenerationId"] = *target.active_generation_id;
    // Goes out as text, which is also what read_text demands on the way back; a JSON number here
    // would be refused by read_target.
    if (target.durable_next_usn) d["durableNextUsn"] = *target.durable_next_usn;
    d["lastSuccessfulUpdateAtUnixMs"] = or_null(target.last_successful_update_at_unix_ms);
    if (target.reason) d["reason"] = to_document(*target.reason);
    return d;
}

Document to_document(const SearchStatus& status) {
    // Created as an array from the start, so that a status without targets gives [] and not null,
    // which read_targets would refuse.
    Document targets = Document::array();
    for (const SearchTargetStatus& target : status.targets) targets.push_back(to_document(target));

    Document d = Document::object();
    d["schemaVersion"] = status.schema_version;
    d["daemonProtocolVersion"] = or_null(status.daemon_protocol_version);
    d["daemonInstanceId"] = or_null(status.daemon_instance_id);
    d["platform"] = enum_value(status.platform);
    d["lifecycle"] = enum_value(status.lifecycle);
    d["daemonReachable"] = status.daemon_reachable;
    d["searchable"] = status.searchable;
    d["indexRevision"] = or_null(status.index_revision);
    d["counts"] = to_document(status.counts);
    d["capabilities"] = to_document(status.capabilities);
    d["freshness"] = to_document(status.freshness);
    d["targets"] = std::move(targets);
    // Without a reason the key is missing altogether, unlike the null of the other optional fields
    // of this record.
    if (status.reason) d["reason"] = to_document(*status.reason);
    return d;
}

// Texts from the system (paths, error messages) are not always valid UTF-8; writing must not fail on
// them, so invalid sequences are written as U+FFFD.
std::string compact(const Document& d) { return d.dump(-1, ' ', false, Document::error_handler_t::replace); }

// ---- reading: the single values that the record reader leaves to its callers

Error invalid_type(const Value& value, std::string_view expected) {
    // Names the JSON type found and what was wanted, for example "invalid type: number, expected a
    // string".
    return make_error("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const Value& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<uint32_t> read_u32(const Value& value) {
    // Accepts both integer forms of a JSON value, signed and unsigned, as long as the number is
    // not negative. A value with a fraction part, even 1.0, is a floating-point number and is
    // refused.
    bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    if (!non_negative) return invalid_type(value, "u32");
    // The sign has been checked, so this conversion cannot wrap a negative number into a large
    // one.
    uint64_t number = value.get<uint64_t>();
    // Kept apart from the type error: 4294967296 is an integer but one too large for u32, whereas
    // -1 already failed above.
    if (number > UINT32_MAX) return make_error("invalid value: integer " + std::to_string(number) + ", expected u32");
    return static_cast<uint32_t>(number);
}

template <class E>
std::string expected_variants() {
    std::string list;
    // Follows the order of the table and puts each text in backquotes, with a comma between two of
    // them; used only for the error message.
    for (std::string_view text : StatusEnumTexts<E>::texts) {
        if (!list.empty()) list += ", ";
        list += '`';
        list += text;
        list += '`';
    }
    return list;
}

// A variant's text, or an object whose only key is that text and whose value is null.
template <class E>
Result<E> read_enum(const Value& value) {
    // Will point into value, at its string or at its only key, so nothing is copied; it stays
    // valid because value outlives this call.
    const std::string* text = nullptr;
    if (value.is_string()) {
        // The usual form, and the one that enum_value writes.
        text = &value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // The size was tested before begin() was used, since an empty object has no first entry.
        // {"x":null} is read like "x", while {"x":1} and {} are type errors.
        text = &value.begin().key();
    } else {
        return invalid_type(value, "a variant name");
    }
    std::optional<E> variant = enum_from_text<E>(*text);
    // The right JSON type with an unlisted text: the message quotes it and lists the accepted
    // ones. The comparison is left to enum_from_text.
    if (!variant) return make_error("unknown variant `" + *text + "`, expected one of " + expected_variants<E>());
    return *variant;
}

// Sets the same rules for every record, nested ones included: unknown keys are refused, and an
// array may stand for the object. By the order of kCountsFields, [3,2,1] means total 3, files 2
// and dirs 1.
json::RecordReader strict_reader(const Value& value, std::span<const std::string_view> fields) {
    return json::RecordReader(value, fields, json::UnknownKeys::refuse, json::ArrayForm::accepted);
}

// Serves the reason of an ERR_V2 line, of the whole status and of a single target, so a change
// here affects all three.
Result<SearchStatusReason> read_reason(const Value& value) {
    json::RecordReader r = strict_reader(value, kReasonFields);
    SearchStatusReason reason;
    reason.code = r.record("code", read_enum<SearchStatusReasonCode>);
    reason.recoverable = r.boolean("recoverable");
    reason.message = r.text("message");
    // The calls above return plain values and no errors, so only finish tells whether they may be
    // used. Each read function must end with it.
    return r.finish(std::move(reason));
}

Result<SearchCounts> read_counts(const Value& value) {
    json::RecordReader r = strict_reader(value, kCountsFields);
    SearchCounts counts;
    // The three numbers are read independently; total is not compared with files and dirs.
    counts.total = r.u64("total");
    counts.files = r.u64("files");
    counts.dirs = r.u64("dirs");
    return r.finish(counts);
}

Result<SearchCapabilities> read_capabilities(const Value& value) {
    json::RecordReader r = strict_reader(value, kCapabilitiesFields);
    SearchCapabilities caps;
    caps.continuous_freshness = r.boolean("continuousFreshness");
    caps.refresh_barrier = r.boolean("refreshBarrier");
    caps.incremental_checkpoint = r.boolean("incrementalCheckpoint");
    caps.per_target_freshness = r.boolean("perTargetFreshness");
    // read_enum is passed as a function, so its error reaches the caller through the same reader
    // as a missing or mistyped field.
    caps.elevation = r.record("elevation", read_enum<SearchElevation>);
    return r.finish(caps);
}

Result<SearchFreshnessStatus> read_freshness(const Value& value) {
    json::RecordReader r = strict_reader(value, kFreshnessFields);
    SearchFreshnessStatus freshness;
    freshness.mode = r.record("mode", read_enum<SearchFreshnessMode>);
    freshness.phase = r.record("phase", read_enum<SearchFreshnessPhase>);
    freshness.needs_elevation = r.boolean("needsElevation");
    // Both times are texts, as now_unix_ms_text produces them, and are not checked for being
    // numbers here.
    freshness.last_successful_update_at_unix_ms = r.optional_record("lastSuccessfulUpdateAtUnixMs", read_text);
    freshness.last_observed_change_at_unix_ms = r.optional_record("lastObservedChangeAtUnixMs", read_text);
    return r.finish(std::move(freshness));
}

Result<SearchTargetStatus> read_target(const Value& value) {
    json::RecordReader r = strict_reader(value, kTargetFields);
    SearchTargetStatus target;
    target.id = r.text("id");
    target.kind = r.record("kind", read_enum<SearchTargetKind>);
    target.root = r.text("root");
    target.searchable = r.boolean("searchable");
    target.index_revision = r.optional_record("indexRevision", read_text);
    target.freshness_phase = r.record("freshnessPhase", read_enum<SearchFreshnessPhase>);
    // Read with optional_record like the fields that are written as null, because to_document
    // leaves this key out when there is no value.
    target.active_generation_id = r.optional_record("activeGenerationId", read_text);
    target.durable_next_usn = r.optional_record("durableNextUsn", read_text);
    target.last_successful_update_at_unix_ms = r.optional_record("lastSuccessfulUpdateAtUnixMs", read_text);
    // A nested record goes through read_reason with its own strict reader, so an unknown key
    // inside it is refused too.
    target.reason = r.optional_record("reason", read_reason);
    return r.finish(std::move(target));
}

Result<std::vector<SearchTargetStatus>> read_targets(const Value& value) {
    // Needed before the loop: iterating over a JSON object would walk its values as if they were
    // elements.
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<SearchTargetStatus> targets;
    targets.reserve(value.size());
    for (const Value& element : value) {
        Result<SearchTargetStatus> target = read_target(element);
        // The first bad target fails the whole list; those already read are discarded, so a caller
        // never gets a partial one.
        if (!target) return std::move(target).take_error();
        targets.push_back(std::move(target).value());
    }
    return targets;
}

Result<SearchStatus> read_status(const Value& value) {
    json::RecordReader r = strict_reader(value, kStatusFields);
    SearchStatus status;
    // Only read, not compared: a document with version 2 passes here if its fields fit, and
    // Response::decode refuses it afterwards.
    status.schema_version = r.u32("schemaVersion");
    status.daemon_protocol_version = r.optional_record("daemonProtocolVersion", read_u32);
    status.daemon_instance_id = r.optional_record("daemonInstanceId", read_text);
    status.platform = r.record("platform", read_enum<SearchPlatform>);
    status.lifecycle = r.record("lifecycle", read_enum<SearchLifecycle>);
    status.daemon_reachable = r.boolean("daemonReachable");
    status.searchable = r.boolean("searchable");
    status.index_revision = r.optional_record("indexRevision", read_text);
    status.counts = r.record("counts", read_counts);
    status.capabilities = r.record("capabilities", read_capabilities);
    status.freshness = r.record("freshness", read_freshness);
    // Takes the list through read_targets, so one bad target makes the whole status fail.
    status.targets = r.record("targets", read_targets);
    status.reason = r.optional_record("reason", read_reason);
    return r.finish(std::move(status));
}

template <class Read>
auto read_whole_text(std::string_view text, Read read) -> decltype(read(std::declval<const Value&>())) {
    // The return type is that of read, so a parse error and a record error reach the caller in the
    // same form.
    Result<Value> value = json::parse(text);
    if (!value) return std::move(value).take_error();
    // The parsed value is destroyed on return, so read must hand back copies and no views into it,
    // as read_text does with its strings.
    return read(*value);
}

}  // namespace

// Both overloads go through compact, so their text has no line breaks and fits into one protocol
// line.
std::string write_status_json(const SearchStatus& status) { return compact(to_document(status)); }

std::string write_status_json(const SearchStatusReason& reason) { return compact(to_document(reason)); }

// Expects the JSON alone; the keyword and version in front of it have been cut off by
// decode_versioned_json.
Result<SearchStatus> read_search_status(std::string_view text) { return read_whole_text(text, read_status); }

Result<SearchStatusReason> read_search_status_reason(std::string_view text) {
    return read_whole_text(text, read_reason);
}

}  // namespace norvex
