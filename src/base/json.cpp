/*
 * Parses JSON text into a Value tree, takes typed record fields out of such a tree and prints
 * documents. parse() drives nlohmann's event reader with a TreeBuilder, which assembles the tree
 * event by event and stops the reader by returning false. A RecordReader then looks fields up in
 * one object or array. Both keep their first error: the builder ends the parse on it, while the
 * reader lets later reads return empty values until finish() hands the error out.
 */
#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <vector>


namespace norvex::json {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string exception_text(const std::string& what) {
    if (!what.empty() && what.front() == '[') {
        // Skips the two characters of "] " as well; a text without the whole prefix comes back
        // unchanged.
        size_t end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

std::string_view kind_name(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "boolean";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "integer";
        case Value::value_t::number_float: return "floating point";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        default: return "value";
    }
}

// Builds the value tree while parsing, refusing what the plain parser would silently accept: a key
// repeated in one object (the parser keeps the last) and unbounded nesting.
class TreeBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // The scanner picks the number event: 5 arrives as unsigned, -5 as integer, 5.0 as float. An
    // integer too large for 64 bits also arrives as float, so the integer reads of RecordReader
    // refuse it.
    bool null() { return add(Value(nullptr)); }
    bool boolean(bool v) { return add(Value(v)); }
    bool number_integer(number_integer_t v) { return add(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(Value(v)); }
    bool string(string_t& v) { return add(Value(std::move(v))); }
    bool binary(binary_t&) { return refuse("binary values are not JSON"); }

    // The size is ignored because JSON text does not announce how many elements follow.
    bool start_object(size_t) { return open(Value::object()); }
    bool start_array(size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The innermost open container is the object this key belongs to. The key waits in
    // pending_key_ for its value's event; a nested object may overwrite it, since place() has by
    // then stored that object under the outer key.
    bool key(string_t& k) {
        if (stack_.back()->contains(k)) return refuse("duplicate field `" + k + "`");
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        return refuse(exception_text(e.what()));
    }

    Value take_root() { return std::move(root_); }
    const std::optional<std::string>& error() const { return error_; }

private:
    // Stores a value as the root, the next array element or the member under the pending key, and
    // returns its address inside the tree. Addresses on stack_ stay valid because a container gets
    // no new element while a child of it is open, so no array holding an open child reallocates.
    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Value& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }

    bool add(Value v) {
        place(std::move(v));
        return true;
    }

    bool open(Value container) {
        // Checked before the container is stored: with 128 containers open, the next one is
        // refused.
        if (stack_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
        stack_.push_back(place(std::move(container)));
        return true;
    }

    // The container already sits in its parent, so closing only makes that parent current again.
    bool close() {
        stack_.pop_back();
        return true;
    }

    bool refuse(std::string message) {
        // Returning false makes the reader stop; the first text is the one reported.
        if (!error_) error_ = std::move(message);
        return false;
    }

    Value root_;
    std::vector<Value*> stack_;
    string_t pending_key_;
    std::optional<std::string> error_;
};

}  // namespace

std::string step_error(std::string_view step, std::string_view cause) {
    std::string text(step);
    text += ": ";
    text += cause;
    return text;
}

Error invalid_type(const Value& value, std::string_view expected) {
    return make_error("invalid type: " + std::string(kind_name(value)) + ", expected " + std::string(expected));
}

Result<std::string> to_compact(const Document& document) {
    try {
        return document.dump(-1, ' ', false, Document::error_handler_t::strict);
    } catch (const Document::exception& e) {
        return make_error(exception_text(e.what()));
    }
}

Result<Value> parse(std::string_view text) {
    // The reader would skip a byte-order mark; only white space may surround the value.
    if (text.starts_with("\xEF\xBB\xBF")) return make_error("invalid JSON: byte-order mark before the value");
    TreeBuilder builder;
    // The last argument demands the end of input after the value, so "1 2" fails.
    bool parsed = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!parsed || builder.error()) return make_error(builder.error().value_or("invalid JSON"));
    return builder.take_root();
}

// Keeps references to the value and the field names, so both must outlive the reader. A shape
// error found here makes every later read return empty.
RecordReader::RecordReader(const Value& value, std::span<const std::string_view> fields, UnknownKeys unknown,
                           ArrayForm array_form)
    : value_(value), fields_(fields) {
    if (value.is_array()) {
        if (array_form == ArrayForm::refused) {
            fail("invalid type: array, expected an object");
        } else if (value.size() != fields.size()) {
            // The array form is positional, so its length must match exactly; this also keeps the
            // indexing in present() in range.
            fail("invalid length " + std::to_string(value.size()) + ", expected an array of " +
                 std::to_string(fields.size()) + " elements");
        }
        return;
    }
    if (!value.is_object()) {
        fail("invalid type: " + std::string(kind_name(value)) + ", expected an object");
        return;
    }
    if (unknown == UnknownKeys::refuse) {
        // Value keeps its keys sorted, so with unknown keys "z" and "a" the error names "a",
        // whatever their order in the text.
        for (const auto& [key, member] : value.items()) {
            if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
                fail("unknown field `" + key + "`");
                return;
            }
        }
    }
}

// Returns nullptr after an earlier error or for a missing key. A JSON null is present and comes
// back as a pointer to it.
const Value* RecordReader::present(std::string_view field) {
    if (error_) return nullptr;
    if (value_.is_array()) {
        auto it = std::find(fields_.begin(), fields_.end(), field);
        // Asking for an undeclared name is a mistake in the calling code, not in the input, hence
        // an exception instead of fail().
        if (it == fields_.end()) throw InvariantError("internal error: field `" + std::string(field) + "` is not declared");
        // With fields {"a", "b"}, "b" reads element 1.
        return &value_[static_cast<size_t>(it - fields_.begin())];
    }
    auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
}

// A null value passes here and is then refused by the typed reads as the wrong kind.
const Value* RecordReader::required(std::string_view field) {
    const Value* value = present(field);
    if (value == nullptr && !error_) fail("missing field `" + std::string(field) + "`");
    return value;
}

void RecordReader::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

void RecordReader::type_error(std::string_view field, const Value& value, std::string_view expected) {
    fail("invalid type for field `" + std::string(field) + "`: " + std::string(kind_name(value)) + ", expected " +
         std::string(expected));
}

std::string RecordReader::text(std::string_view field) {
    const Value* value = required(field);
    if (value == nullptr) return {};
    if (!value->is_string()) {
        type_error(field, *value, "a string");
        return {};
    }
    return value->get<std::string>();
}

// Shared by u32 and u64: returns nullopt after recording an error, otherwise a number no greater
// than max.
std::optional<uint64_t> RecordReader::unsigned_value(std::string_view field, uint64_t max, std::string_view expected) {
    const Value* value = required(field);
    if (value == nullptr) return std::nullopt;
    uint64_t number = 0;
    if (value->is_number_unsigned()) {
        number = value->get<uint64_t>();
    } else if (value->is_number_integer() && value->get<int64_t>() >= 0) {
        // A non-negative number stored as signed converts without change.
        number = static_cast<uint64_t>(value->get<int64_t>());
    } else if (value->is_number_integer()) {
        // A negative number has the right kind but the wrong range, so the message shows it: -1
        // gives "integer -1, expected u32".
        fail("invalid value for field `" + std::string(field) + "`: integer " + std::to_string(value->get<int64_t>()) +
             ", expected " + std::string(expected));
        return std::nullopt;
    } else {
        // Fractions end here too, even 1.0, because it is stored as a float.
        type_error(field, *value, expected);
        return std::nullopt;
    }
    // For u32, 4294967295 passes and 4294967296 fails.
    if (number > max) {
        fail("invalid value for field `" + std::string(field) + "`: integer " + std::to_string(number) + ", expected " +
             std::string(expected));
        return std::nullopt;
    }
    return number;
}

uint32_t RecordReader::u32(std::string_view field) {
    // The cast loses nothing, as the limit was checked; 0 stands for a failed read, which only
    // ok() or finish() tells from a real 0.
    return static_cast<uint32_t>(unsigned_value(field, std::numeric_limits<uint32_t>::max(), "u32").value_or(0));
}

uint64_t RecordReader::u64(std::string_view field) {
    return unsigned_value(field, std::numeric_limits<uint64_t>::max(), "u64").value_or(0);
}

int64_t RecordReader::i64(std::string_view field) {
    const Value* value = required(field);
    if (value == nullptr) return 0;
    // Tested before the conversion below, which would wrap 9223372036854775808 to a negative
    // number.
    if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
        fail("invalid value for field `" + std::string(field) + "`: integer " +
             std::to_string(value->get<uint64_t>()) + ", expected i64");
        return 0;
    }
    // True for signed and unsigned storage alike, so only non-integers are refused.
    if (!value->is_number_integer()) {
        type_error(field, *value, "i64");
        return 0;
    }
    return value->get<int64_t>();
}

double RecordReader::f64(std::string_view field) {
    const Value* value = required(field);
    if (value == nullptr) return 0.0;
    // Integers are accepted as well; beyond 2^53 the conversion may round them.
    if (!value->is_number()) {
        type_error(field, *value, "f64");
        return 0.0;
    }
    return value->get<double>();
}

bool RecordReader::boolean(std::string_view field) {
    const Value* value = required(field);
    if (value == nullptr) return false;
    // No coercion: 0, 1 and "true" are type errors.
    if (!value->is_boolean()) {
        type_error(field, *value, "a boolean");
        return false;
    }
    return value->get<bool>();
}

}  // namespace norvex::json
