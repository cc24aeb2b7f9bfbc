#pragma once
// Errors are values: every fallible operation returns Result<T>, holding either its
// value or an Error with a broad category and a short lower-case text that starts
// with the layer's name ("ws: bad accept key").

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quillon {

enum class ErrorKind { timeout, invalid_data, end_of_file, unsupported, other };

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string text;

    static Error timeout(std::string t) { return {ErrorKind::timeout, std::move(t)}; }
    static Error invalid_data(std::string t) { return {ErrorKind::invalid_data, std::move(t)}; }
    static Error eof(std::string t) { return {ErrorKind::end_of_file, std::move(t)}; }
    static Error unsupported(std::string t) { return {ErrorKind::unsupported, std::move(t)}; }
    static Error other(std::string t) { return {ErrorKind::other, std::move(t)}; }

    bool operator==(const Error&) const = default;
};

// A minimal expected<T, Error>. std::expected is not available to every compiler
// that builds this tree (clang 14 for the fuzzers), so we keep our own.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }
    Error&& take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { assert(!ok_); return error_; }
    Error&& take_error() { assert(!ok_); return std::move(error_); }

private:
    Error error_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace quillon
