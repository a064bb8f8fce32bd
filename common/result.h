// Result<T, E>: the value of an operation or the error that stopped it.
//
// Errors are values in this code base: a fallible function returns a Result and
// never throws across a module boundary. Result<void, E> carries only the error.
// Accessing value() of a failed Result (or error() of a successful one) is a
// programming error and aborts in debug builds.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// The error side of a Result, used to construct a failed Result.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Unexpected<E2> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;

  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Unexpected<E2> u) : error_(std::move(u.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace common

#define COMMON_CONCAT_INNER(a, b) a##b
#define COMMON_CONCAT(a, b) COMMON_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result-returning expression and returns its error
// from the enclosing function when it failed.
#define TRY(expr)                                               \
  do {                                                          \
    auto&& _try_result = (expr);                                \
    if (!_try_result.ok())                                      \
      return ::common::fail(std::move(_try_result).error());    \
  } while (0)

// TRY_ASSIGN(lhs, expr): as TRY, and on success moves the value into lhs,
// which may be a declaration ("auto x") or an existing variable.
#define TRY_ASSIGN(lhs, expr) \
  TRY_ASSIGN_IMPL(COMMON_CONCAT(_try_assign_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return ::common::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
