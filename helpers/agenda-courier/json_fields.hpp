// Typed reading of JSON records for agenda-courier's documents, over the core's RecordReader: required
// and optional fields of any type, where a missing key and null both mean "no value" for an optional field
// and a present value of the wrong type fails the whole record. Errors name the path of the field.
// Also the two writing rules the courier shares: optional texts left out, integral numbers without
// a fraction. Stateless; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace norvex::agenda {

Result<std::string> read_text(const json::Value& value);
Result<bool> read_boolean(const json::Value& value);
Result<double> read_number(const json::Value& value);
Result<int64_t> read_i64(const json::Value& value);

// An integer of type T (signed or unsigned); anything outside T's range fails.
template <class T>
Result<T> read_integer(const json::Value& value) {
    auto number = read_i64(value);
    if (!number) return std::move(number).take_error();
    if (!std::in_range<T>(*number)) return make_error("integer " + std::to_string(*number) + " out of range");
    return static_cast<T>(*number);
}

// An array whose every element is read by read(const Value&) -> Result<T>.
template <class Read>
auto list_of(Read read) {
    return [read](const json::Value& value) -> Result<std::vector<json::ReadValue<Read>>> {
        if (!value.is_array()) return make_error("invalid type: expected an array");
        std::vector<json::ReadValue<Read>> items;
        items.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            auto item = read(value[i]);
            if (!item) return make_error("[" + std::to_string(i) + "]: " + item.error());
            items.push_back(std::move(item).value());
        }
        return items;
    };
}

// One object's fields. Unknown keys are skipped or refused; the first error wins and is what finish returns.
class Fields {
public:
    Fields(const json::Value& value, std::span<const std::string_view> names, json::UnknownKeys unknown)
        : reader_(value, names, unknown, json::ArrayForm::refused) {}

    template <class Read>
    json::ReadValue<Read> required(std::string_view field, Read read) {
        return reader_.record(field, named(field, read));
    }

    template <class Read>
    std::optional<json::ReadValue<Read>> optional(std::string_view field, Read read) {
        return reader_.optional_record(field, named(field, read));
    }

    template <class T>
    Result<T> finish(T record) {
        return reader_.finish(std::move(record));
    }

private:
    template <class Read>
    static auto named(std::string_view field, Read read) {
        return [field, read](const json::Value& value) {
            auto result = read(value);
            if (!result) return decltype(result)(make_error("field `" + std::string(field) + "`: " + result.error()));
            return result;
        };
    }

    json::RecordReader reader_;
};

// Writes the text under key only when there is one.
inline void put_text(json::Document& object, const char* key, const std::optional<std::string>& text) {
    if (text) object[key] = *text;
}

// A number as the courier writes it: an integral value that a double holds exactly is written as an
// integer (15, not 15.0, and never -0), anything else as a double.
inline json::Document number_value(double number) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (std::trunc(number) == number && std::fabs(number) < kExact) return static_cast<int64_t>(number);
    return number;
}

}  // namespace norvex::agenda
