// Result<T>: a value or an error text. Every fallible operation of the core returns one; the texts are
// the product's own and reach users unchanged.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvex {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

inline const std::string& error_view(const Error& error) { return error.message; }
template <class E>
const E& error_view(const E& error) {
    return error;
}

// A value or an error of type E. With the default Error, error() is its text; a richer error type (one
// that also carries a kind, say) is handed out whole.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
    // The result of a value that converts to T, e.g. a length where a record holding a length is expected.
    template <class U>
        requires(!std::is_same_v<U, T> && std::is_convertible_v<U, T>)
    Result(Result<U, E> other) : state_(std::in_place_index<1>) {
        if (other) state_.template emplace<0>(T(std::move(other).value()));
        else state_.template emplace<1>(std::move(other).take_error());
    }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const auto& error() const { return error_view(std::get<1>(state_)); }
    E take_error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const auto& error() const { return error_view(*error_); }
    E take_error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

// Raised when a database breaks its own invariants (an index or range outside its storage). Readers check
// before they touch memory and throw this instead; the operation that met it fails, the process goes on.
class InvariantError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace norvex
