// JSON for the engine's records and documents, on nlohmann-json.
//
// Writing: records are built as `Document` (keys stay in the order they are set) and printed compact,
// without white space (files of them: sys/json_file.hpp).
// Reading: `parse` keeps every integer exact and of its kind (a u64 never passes through a double, a
// negative number or a fraction is never taken for one), refuses a key given twice in one object and
// refuses nesting deeper than kMaxDepth. `RecordReader` then takes one record's fields out of an object,
// or out of an array of the field values in declared order where the format allows that form; unknown
// keys are skipped (lenient records) or refused (strict documents).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvex::json {

using Value = nlohmann::json;
using Document = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 128;

// Step text of parse_record (and of the file readers of sys/json_file.hpp), followed by ": " and the cause.
inline constexpr std::string_view kParseFailed = "解析 JSON 失败";

// "<step>: <cause>", the form of every error text that wraps a cause.
std::string step_error(std::string_view step, std::string_view cause);

// Compact text of the document. Fails on a text that is not valid UTF-8.
Result<std::string> to_compact(const Document& document);

// Parses one JSON value; nothing but white space may follow it.
Result<Value> parse(std::string_view text);

template <class T>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

// The record type a reader function read(const Value&) -> Result<T> produces.
template <class Read>
using ReadValue = typename ResultValue<decltype(std::declval<Read>()(std::declval<const Value&>()))>::type;

// Parses text and takes one record out of it with read(const Value&) -> Result<T>; either failure is
// "解析 JSON 失败: " and the cause.
template <class Read>
Result<ReadValue<Read>> parse_record(std::string_view text, Read read) {
    auto value = parse(text);
    if (!value) return make_error(step_error(kParseFailed, value.error()));
    auto record = read(*value);
    if (!record) return make_error(step_error(kParseFailed, record.error()));
    return record;
}

// "invalid type: <JSON kind>, expected <expected>".
Error invalid_type(const Value& value, std::string_view expected);

// A JSON array read element by element with read(const Value&) -> Result<T>; the first failure ends it.
template <class Read>
Result<std::vector<ReadValue<Read>>> read_sequence(const Value& value, Read read) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<ReadValue<Read>> items;
    items.reserve(value.size());
    for (const Value& element : value) {
        auto item = read(element);
        if (!item) return std::move(item).take_error();
        items.push_back(std::move(item).value());
    }
    return items;
}

enum class UnknownKeys : uint8_t { skip, refuse };
enum class ArrayForm : uint8_t { accepted, refused };

// Reads the fields of one record. `fields` names every field in declared order (the order of the
// array form) and must outlive the reader. Errors accumulate: the first is kept and every later read
// returns an empty value, so a reader reads all fields and asks finish() once at the end.
class RecordReader {
public:
    RecordReader(const Value& value, std::span<const std::string_view> fields, UnknownKeys unknown,
                 ArrayForm array_form);

    std::string text(std::string_view field);
    uint32_t u32(std::string_view field);
    uint64_t u64(std::string_view field);
    int64_t i64(std::string_view field);
    double f64(std::string_view field);
    bool boolean(std::string_view field);

    // A nested record, read by read(const Value&) -> Result<T>.
    template <class Read>
    auto record(std::string_view field, Read read) -> ReadValue<Read> {
        const Value* value = required(field);
        if (value == nullptr) return {};
        return take(read(*value));
    }

    // A nested record that may be null or missing.
    template <class Read>
    auto optional_record(std::string_view field, Read read) -> std::optional<ReadValue<Read>> {
        const Value* value = present(field);
        if (value == nullptr || value->is_null()) return std::nullopt;
        return take(read(*value));
    }

    bool ok() const { return !error_.has_value(); }

    template <class T>
    Result<T> finish(T record) {
        if (error_) return make_error(*error_);
        return record;
    }

private:
    const Value* present(std::string_view field);
    const Value* required(std::string_view field);
    void fail(std::string message);
    void type_error(std::string_view field, const Value& value, std::string_view expected);
    std::optional<uint64_t> unsigned_value(std::string_view field, uint64_t max, std::string_view expected);

    template <class T>
    T take(Result<T> result) {
        if (!result) {
            fail(result.error());
            return {};
        }
        return std::move(result).value();
    }

    const Value& value_;
    std::span<const std::string_view> fields_;
    std::optional<std::string> error_;
};

}  // namespace norvex::json
