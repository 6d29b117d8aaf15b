// Result<T>: the value of a fallible operation or its Error.
//
// The members carry the names of std::expected (has_value, value, error, *, ->) so that a
// later move to std::expected<T, Error> touches this header alone. Unlike std::expected, a
// Result converts implicitly from an Error, which keeps `return error;` short at every call
// site.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tolvar {

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(const T& value) : state_(std::in_place_index<0>, value) {}  // NOLINT
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(const Error& error) : state_(std::in_place_index<1>, error) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T value_or(T fallback) const { return has_value() ? value() : std::move(fallback); }

  const Error& error() const { return std::get<1>(state_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(const Error& error) : error_(error) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace tolvar

#define TOLVAR_CONCAT_INNER(a, b) a##b
#define TOLVAR_CONCAT(a, b) TOLVAR_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                                   \
  if (auto TOLVAR_CONCAT(status_, __LINE__) = (expr); !TOLVAR_CONCAT(status_, __LINE__)) \
  return TOLVAR_CONCAT(status_, __LINE__).error()

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr)                                               \
  auto TOLVAR_CONCAT(result_, __LINE__) = (expr);                                 \
  if (!TOLVAR_CONCAT(result_, __LINE__)) return TOLVAR_CONCAT(result_, __LINE__).error(); \
  lhs = std::move(*TOLVAR_CONCAT(result_, __LINE__))
