/*
 * Holds either a value or an error, and leaves it to the caller to test ok() before reading one of
 * them. The general template keeps both in a variant whose index tells which is present; the void
 * specialization has no value to store, so it pairs an error with a flag. Both convert implicitly
 * from CoreError, so a failing function can return the error directly.
 */
#pragma once
// A value or a CoreError: what every fallible core operation returns.

#include <utility>
#include <variant>

#include "base/error.h"

namespace pelmora {

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Only an rvalue result gives its value away, so a move-only T can be taken out.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const CoreError& error() const& { return std::get<1>(v_); }
    CoreError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CoreError error) : error_(std::move(error)), failed_(true) {}

    [[nodiscard]] bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const CoreError& error() const& { return error_; }
    CoreError&& error() && { return std::move(error_); }

private:
    // Filler for the success case: failed_ alone decides the outcome, and error() on a success
    // returns this instead of throwing as std::get does above.
    CoreError error_ = CoreError::closed();
    bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace pelmora
