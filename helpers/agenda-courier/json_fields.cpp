/*
 * Checks the JSON type of one value before converting it, so that a mismatch comes back as an
 * error value which Fields and list_of can prefix with the field name or index.
 */
#include "agenda-courier/json_fields.hpp"

namespace norvex::agenda {

namespace {

Error wrong_type(std::string_view expected) { return make_error("invalid type: expected " + std::string(expected)); }

}  // namespace

Result<std::string> read_text(const json::Value& value) {
    if (!value.is_string()) return wrong_type("a string");
    return value.get<std::string>();
}

Result<bool> read_boolean(const json::Value& value) {
    if (!value.is_boolean()) return wrong_type("a boolean");
    return value.get<bool>();
}

Result<double> read_number(const json::Value& value) {
    if (!value.is_number()) return wrong_type("a number");
    return value.get<double>();
}

// Unsigned values are range-checked first: 9223372036854775808 fails here instead of turning
// negative in the cast. 15.0 is not an integer and fails as a wrong type.
Result<int64_t> read_i64(const json::Value& value) {
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (!std::in_range<int64_t>(number)) return make_error("integer " + std::to_string(number) + " out of range");
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return wrong_type("an integer");
}

}  // namespace norvex::agenda
