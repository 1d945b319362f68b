/*
 * Carries either a value or an error as a normal return value. An error is wrapped by fail first,
 * which keeps it distinct from a value even where both have the same type. Callers test the result
 * before taking either side; for void only the error is stored, and its absence means success.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvalen {

// Error side of a Result, built with fail().
template <class E>
struct Failure {
  E error;
};

// An lvalue is copied and an rvalue moved in. A string literal is held as a pointer until the
// Result converts it to its E.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

// Result holds a value or an error. Errors cross module boundaries as values.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Picks the alternative by index, as T and E may be the same type.
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_convertible_v<G&&, E>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Without asserts, std::get still throws std::bad_variant_access on the wrong side.
  T& value() & { return assert(has_value()), std::get<0>(state_); }
  const T& value() const& { return assert(has_value()), std::get<0>(state_); }
  T&& value() && { return assert(has_value()), std::get<0>(std::move(state_)); }
  E& error() & { return assert(!has_value()), std::get<1>(state_); }
  const E& error() const& { return assert(!has_value()), std::get<1>(state_); }
  E&& error() && { return assert(!has_value()), std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success is the default state, so return {}; reports it.
  Result() = default;
  template <class G>
    requires std::is_convertible_v<G&&, E>
  Result(Failure<G> failure) : error_(std::in_place, std::move(failure.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  // Call only when has_value() is false, as reading an empty optional is undefined.
  E& error() & { return assert(!has_value()), *error_; }
  const E& error() const& { return assert(!has_value()), *error_; }
  E&& error() && { return assert(!has_value()), std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace orvalen
