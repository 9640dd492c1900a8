// Reading the arguments of a JavaScript call. Every reader either returns the native value or throws the
// conversion error into the environment and returns an empty optional (see error.hpp).
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvex::addon {

// A value read from JavaScript; empty when reading it threw.
template <class T>
using Read = std::optional<T>;

inline constexpr size_t kMaxArgs = 4;

struct CallArgs {
    napi_value this_arg = nullptr;
    // The first `count` entries are the positional arguments, undefined where the caller gave fewer.
    std::array<napi_value, kMaxArgs> values{};
};

Read<CallArgs> read_call(napi_env env, napi_callback_info info, size_t count);

// Undefined and null both mean "left out".
bool is_absent(napi_env env, napi_value value);

Read<std::string> read_text(napi_env env, napi_value value);
Read<uint32_t> read_u32(napi_env env, napi_value value);
Read<std::vector<std::string>> read_text_array(napi_env env, napi_value value);

// The excludeDirs argument of the index functions: the default exclusions when left out.
Read<std::vector<std::string>> read_exclude_dirs(napi_env env, napi_value value);

// An optional argument: empty inner value when left out, else read as its kind.
template <class T, Read<T> (*ReadKind)(napi_env, napi_value)>
Read<std::optional<T>> read_optional(napi_env env, napi_value value) {
    if (is_absent(env, value)) return std::optional<T>{};
    auto read = ReadKind(env, value);
    if (!read) return std::nullopt;
    return std::optional<T>{std::move(*read)};
}

// An optional argument that takes a default when left out.
template <class T, Read<T> (*ReadKind)(napi_env, napi_value)>
Read<T> read_or(napi_env env, napi_value value, T fallback) {
    auto read = read_optional<T, ReadKind>(env, value);
    if (!read) return std::nullopt;
    return read->value_or(std::move(fallback));
}

}  // namespace norvex::addon
