/*
 * Holds either a result or an error in one object, and lets callers test, read, replace and
 * compare what is there. The primary template keeps both in a std::variant, index 0 for the value
 * and index 1 for the error, while the void specialisation keeps only an optional error, whose
 * absence means success. Unexpected wraps an error so that construction and comparison can tell it
 * from a value even when both have the same type. Callers test has_value() before using operator*,
 * operator-> or error(), which do not check; value() checks and throws BadExpectedAccess.
 */
#pragma once
// std::expected for compilers that cannot use the standard library's own:
// libstdc++ 12 hides <expected> from clang 14, whose concepts lack the
// constrained special members it is written with. Only what Result needs:
// construction from a value or an Unexpected, the checks, the accessors and
// equality. Included by result.hpp alone.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

template <class E>
class Unexpected {
 public:
  // Without the first constraint, copying a non-const Unexpected would pick this template over the
  // copy constructor, since G&& binds to it more closely.
  template <class G = E>
    requires(!std::is_same_v<std::remove_cvref_t<G>, Unexpected> && std::is_constructible_v<E, G>)
  constexpr explicit Unexpected(G&& error) : error_(std::forward<G>(error)) {}

  constexpr E& error() & noexcept { return error_; }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  template <class G>
  friend constexpr bool operator==(const Unexpected& a, const Unexpected<G>& b) {
    return a.error() == b.error();
  }

 private:
  E error_;
};
// The forwarding constructor cannot deduce E from its argument, so this guide does. It takes E by
// value, so Unexpected("x") becomes Unexpected<const char*>, which Expected can then convert to
// its own error type.
template <class E>
Unexpected(E) -> Unexpected<E>;

class BadExpectedAccess : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to an expected without a value"; }
};

namespace detail {
template <class T>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<Unexpected<E>> = true;
}  // namespace detail

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Expected()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}

  // The exclusions leave copies, in-place construction and errors to their own constructors. It is
  // implicit only where U converts implicitly: a string literal becomes an Expected<std::string,
  // E> directly, but an int needs an explicit call to become an Expected<std::vector<int>, E>.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !detail::is_unexpected<std::remove_cvref_t<U>> && std::is_constructible_v<T, U>)
  constexpr explicit(!std::is_convertible_v<U, T>) Expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class... Args>
  constexpr explicit Expected(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  template <class G>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& error)
      : state_(std::in_place_index<1>, error.error()) {}
  template <class G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& error)
      : state_(std::in_place_index<1>, std::move(error).error()) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Requires a held value: get_if gives null when the error is held, and dereferencing that is
  // undefined.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&state_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  constexpr const T&& operator*() const&& noexcept { return std::move(*std::get_if<0>(&state_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&state_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&state_); }

  // The comma runs checked() first, so the unchecked operator* is reached only when a value is
  // held.
  constexpr T& value() & { return checked(), **this; }
  constexpr const T& value() const& { return checked(), **this; }
  constexpr T&& value() && { return checked(), std::move(**this); }

  constexpr E& error() & noexcept { return *std::get_if<1>(&state_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&state_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }
  constexpr const E&& error() const&& noexcept { return std::move(*std::get_if<1>(&state_)); }

  // The fallback is converted to T only on an error. This overload copies the held value; the
  // rvalue one moves it out.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  // The variant destroys its current content before building the new value, so the arguments must
  // not refer into that content.
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return state_.template emplace<0>(std::forward<Args>(args)...);
  }

  template <class T2, class E2>
    requires(!std::is_void_v<T2>)
  friend constexpr bool operator==(const Expected& a, const Expected<T2, E2>& b) {
    // Past this test both sides hold the same alternative, so the next line never reads one that
    // is absent.
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  template <class U>
    requires(!detail::is_unexpected<U>)
  friend constexpr bool operator==(const Expected& a, const U& value) {
    return a.has_value() && *a == value;
  }
  template <class G>
  friend constexpr bool operator==(const Expected& a, const Unexpected<G>& error) {
    return !a.has_value() && a.error() == error.error();
  }

 private:
  constexpr void checked() const {
    if (!has_value()) throw BadExpectedAccess();
  }

  std::variant<T, E> state_;
};

// A std::variant cannot hold void, so success without a value needs its own form.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Expected() noexcept = default;
  constexpr explicit Expected(std::in_place_t) noexcept {}
  template <class G>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& error)
      : error_(std::in_place, error.error()) {}
  template <class G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& error)
      : error_(std::in_place, std::move(error).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw BadExpectedAccess();
  }
  // Dropping the error is what turns a failure into a success.
  constexpr void emplace() noexcept { error_.reset(); }

  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }
  constexpr const E&& error() const&& noexcept { return std::move(*error_); }

  template <class E2>
  friend constexpr bool operator==(const Expected& a, const Expected<void, E2>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Two successes are equal at once; the short circuit keeps error() from dereferencing an empty
    // optional.
    return a.has_value() || a.error() == b.error();
  }
  template <class G>
  friend constexpr bool operator==(const Expected& a, const Unexpected<G>& error) {
    return !a.has_value() && a.error() == error.error();
  }

 private:
  std::optional<E> error_;
};

}  // namespace core
