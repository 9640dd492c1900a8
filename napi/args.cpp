/*
 * Converts the arguments of a JavaScript call into native values. read_call collects the raw
 * values, and the typed readers go through read_typed, which checks the type, runs the conversion
 * and otherwise throws an error describing the value. Array reading applies the text reader to
 * each element. An empty result means an exception is already pending, so callers return at once
 * instead of throwing again.
 */
#include "args.hpp"

#include <string_view>

#include "backend.hpp"
#include "error.hpp"
#include "roots.hpp"

namespace norvex::addon {

namespace {

const char* type_name(napi_valuetype type) {
    switch (type) {
        case napi_undefined: return "Undefined";
        case napi_null: return "Null";
        case napi_boolean: return "Boolean";
        case napi_number: return "Number";
        case napi_string: return "String";
        case napi_symbol: return "Symbol";
        case napi_object: return "Object";
        case napi_function: return "Function";
        case napi_external: return "External";
        case napi_bigint: return "BigInt";
    }
    return "Unknown";
}

Read<std::string> string_value(napi_env env, napi_value value) {
    size_t length = 0;
    // With no buffer the first call reports only the length in UTF-8 bytes, without the
    // terminator. The second call gets length + 1 because it writes a terminator too, which lands
    // on the string's own closing null: "é" has length 2 and is read with size 3.
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
    std::string text(length, '\0');
    if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) return std::nullopt;
    return text;
}

// JSON.stringify of an object. Empty when it throws (a cycle, a BigInt inside) or gives no text; the thrown
// exception is cleared so the caller's own error is the one JavaScript sees.
Read<std::string> json_text(napi_env env, napi_value object) {
    napi_value global = nullptr;
    napi_value json = nullptr;
    napi_value stringify = nullptr;
    napi_value text = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
        napi_get_named_property(env, json, "stringify", &stringify) != napi_ok) {
        return std::nullopt;
    }
    if (napi_call_function(env, json, stringify, 1, &object, &text) != napi_ok) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
        return std::nullopt;
    }
    // JSON.stringify can succeed and return undefined, for instance when the object's toJSON does,
    // so the result is checked to be a string first.
    if (napi_typeof(env, text, &type) != napi_ok || type != napi_string) return std::nullopt;
    return string_value(env, text);
}

// How a conversion error names the value it was given: its type, plus the value of a number or boolean and
// the JSON text of an object.
std::string describe(napi_env env, napi_value value, napi_valuetype type) {
    std::string description = type_name(type);
    Read<std::string> detail;
    if (type == napi_number || type == napi_boolean) {
        napi_value text = nullptr;
        if (napi_coerce_to_string(env, value, &text) == napi_ok) detail = string_value(env, text);
    } else if (type == napi_object) {
        detail = json_text(env, value);
    }
    // Without a detail the type name stands alone: a number 1.5 gives "Number 1.5", an object
    // holding a cycle just "Object".
    if (detail) description += " " + *detail;
    return description;
}

// Reads a value of the expected type, or throws `status` naming the value and the native type.
template <class Reader>
auto read_typed(napi_env env, napi_value value, napi_valuetype expected, napi_status status,
                const char* native_type, Reader reader) -> decltype(reader()) {
    napi_valuetype type = napi_undefined;
    if (!succeeded(env, napi_typeof(env, value, &type), "Failed to get the type of a JavaScript value")) {
        return std::nullopt;
    }
    // The reader runs only on a value of the expected type. A wrong type and a reader that comes
    // back empty both end in the error below, so readers return nullopt without throwing. For
    // example, read_u32 given true reports `Boolean true` and the native type `u32`.
    if (type == expected) {
        auto read = reader();
        if (read) return read;
    }
    throw_error(env, AddonError{std::string(status_name(status)),
                                "Failed to convert JavaScript value `" + describe(env, value, type) +
                                    "` into native type `" + native_type + "`"});
    return std::nullopt;
}

}  // namespace

Read<CallArgs> read_call(napi_env env, napi_callback_info info, size_t count) {
    CallArgs args;
    // Goes in as the number of slots to fill and comes back as the number of arguments the caller
    // passed. count must not exceed kMaxArgs, the size of the array being filled.
    size_t given = count;
    if (!succeeded(env, napi_get_cb_info(env, info, &given, args.values.data(), &args.this_arg, nullptr),
                   "Failed to read the call's arguments")) {
        return std::nullopt;
    }
    // With count 3 and one argument given, this sets entries 1 and 2. When the caller passes more
    // than count, given is the larger number and the loop does not run.
    for (size_t i = given; i < count; ++i) {
        if (!succeeded(env, napi_get_undefined(env, &args.values[i]), "Failed to create napi undefined value")) {
            return std::nullopt;
        }
    }
    return args;
}

bool is_absent(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    // A value whose type cannot be read counts as present, which leaves it to the reader that
    // follows to report the problem.
    if (napi_typeof(env, value, &type) != napi_ok) return false;
    return type == napi_undefined || type == napi_null;
}

Read<std::string> read_text(napi_env env, napi_value value) {
    return read_typed(env, value, napi_string, napi_string_expected, "String",
                      [&] { return string_value(env, value); });
}

Read<uint32_t> read_u32(napi_env env, napi_value value) {
    return read_typed(env, value, napi_number, napi_number_expected, "u32", [&]() -> Read<uint32_t> {
        uint32_t number = 0;
        if (napi_get_value_uint32(env, value, &number) != napi_ok) return std::nullopt;
        return number;
    });
}

Read<std::vector<std::string>> read_exclude_dirs(napi_env env, napi_value value) {
    // The defaults replace only undefined or null. An empty array is a value of its own and means
    // no exclusions.
    return read_or<std::vector<std::string>, read_text_array>(env, value, backend::default_exclude_dirs());
}

Read<std::vector<std::string>> read_text_array(napi_env env, napi_value value) {
    bool is_array = false;
    if (!succeeded(env, napi_is_array(env, value, &is_array), "Given napi value is not an array")) {
        return std::nullopt;
    }
    if (!is_array) {
        throw_error(env, AddonError{std::string(kInvalidArg), "Given napi value is not an array"});
        return std::nullopt;
    }
    uint32_t length = 0;
    if (!succeeded(env, napi_get_array_length(env, value, &length), "Failed to get the array's length")) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    // A hole in the array reads as undefined and therefore fails as a non-string element.
    for (uint32_t i = 0; i < length; ++i) {
        napi_value element = nullptr;
        if (!succeeded(env, napi_get_element(env, value, i, &element), "Failed to get element")) {
            return std::nullopt;
        }
        auto text = read_text(env, element);
        // read_text has already thrown, so the first bad element ends the read: ["a", 1] gives an
        // error and no partial list.
        if (!text) return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

}  // namespace norvex::addon
