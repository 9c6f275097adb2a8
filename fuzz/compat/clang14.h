// For fuzz builds only, injected with -include before every source.
//
// libFuzzer comes with clang; Debian 12's clang 14 compiles against GCC 12's
// libstdc++, whose <expected> and <source_location> come out empty under
// clang 14 (they require __cpp_concepts >= 202002L and
// __builtin_source_location, which clang 14 lacks). This supplies the part of
// both that the project uses, so that the sources stay plain C++23 and the
// production build never sees this file. Under any compiler that has the real
// headers it is empty.
#pragma once

#if defined(__clang__) && __cplusplus > 202002L && __cpp_concepts < 202002L

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>
#include <version>

// Fail loudly should a later library ship the real one after all.
#ifdef __cpp_lib_expected
#error "std::expected already available: drop fuzz/compat/clang14.h"
#endif

namespace std {

// Default arguments are evaluated where the call is written, so the builtins describe the caller
// of current(). Used as a default argument of another function, current() likewise reports that
// function's caller.
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location s;
    s.file_ = file;
    s.function_ = function;
    s.line_ = line;
    s.column_ = column;
    return s;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

// Marks a value as an error, so that expected can tell it from a success value even when both have
// the same type.
template <class E>
class unexpected {
 public:
  // The exclusions leave copies and moves to the implicit constructors and the in_place_t tag to
  // the overload below; without them this template could win those calls.
  template <class G = E>
  requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
           is_constructible_v<E, G>) constexpr explicit unexpected(G&& e)
      : e_(std::forward<G>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : e_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  // Lets expected move the error out of a temporary unexpected instead of copying it.
  constexpr E&& error() && noexcept { return std::move(e_); }
  constexpr const E&& error() const&& noexcept { return std::move(e_); }

  template <class G>
  friend constexpr bool operator==(const unexpected& x, const unexpected<G>& y) {
    return x.error() == y.error();
  }

 private:
  E e_;
};
// Deduces E by value, so arrays decay: unexpected("x") is an unexpected<const char*>, which still
// converts to an expected whose error is a string.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit constructor stops a bare {} argument from turning into this tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// The void specialization is the common base, so one handler for bad_expected_access<void> catches
// the exception whatever the error type is.
template <class E>
class bad_expected_access;
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override {
    return "bad access to std::expected without expected value";
  }
};
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const E& error() const& noexcept { return e_; }
  E& error() & noexcept { return e_; }

 private:
  E e_;
};

// Declared ahead because the traits below specialize on it before its definition.
template <class T, class E>
class expected;

namespace __tw_compat {
// The traits match plain types only, so callers strip references and const first.
template <class X>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<expected<T, E>> = true;
template <class X>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;
// A variant cannot hold void, so this empty type fills the value slot of expected<void, E>.
struct monostate_void {};
}  // namespace __tw_compat

// Index 0 holds the value, index 1 the error (T and E may be the same type).
template <class T, class E>
class expected {
  using Stored = conditional_t<is_void_v<T>, __tw_compat::monostate_void, T>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // Default construction means success, with a value-initialized T, and never an error.
  constexpr expected() requires(is_void_v<T> || is_default_constructible_v<T>)
      : v_(in_place_index<0>) {}
  // Copying and moving follow the variant: with a move-only T the expected is move-only too.
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;

  // Implicit whenever U converts to T, so a function can simply return its value. The exclusions
  // send other expected and unexpected arguments to their own constructors.
  template <class U = T>
  requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !is_same_v<remove_cvref_t<U>, expected> &&
           !__tw_compat::is_unexpected<remove_cvref_t<U>> &&
           is_constructible_v<Stored, U>) constexpr explicit(!is_convertible_v<U, Stored>)
      expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}

  // Both arms build a whole variant because a conditional expression needs one common type. The
  // source is a const reference, so its value or error is copied. A void value type converts only
  // from another void one.
  template <class U, class G>
  requires(!is_same_v<expected<U, G>, expected> &&
           (is_void_v<T> ? is_void_v<U> : is_constructible_v<Stored, const U&>)&&is_constructible_v<
               E, const G&>) constexpr expected(const expected<U, G>& other)
      : v_(other.has_value() ? variant<Stored, E>(in_place_index<0>, convertValue(other))
                             : variant<Stored, E>(in_place_index<1>, other.error())) {}

  // Implicit when G converts to E, which lets a function returning expected write "return
  // std::unexpected(e)". Selecting by index keeps this unambiguous when T and E are the same.
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : v_(in_place_index<1>, e.error()) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : v_(in_place_index<1>, std::move(e).error()) {}

  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args)
      : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  // Builds the error in place; the chaining functions below use it to pass an error on.
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  // Replaces whichever alternative is held, so assigning a value also clears an earlier error.
  template <class U = T>
  requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
           !__tw_compat::is_unexpected<remove_cvref_t<U>> && is_constructible_v<Stored, U> &&
           is_assignable_v<Stored&, U>) constexpr expected&
  operator=(U&& v) {
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    v_.template emplace<1>(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    v_.template emplace<1>(std::move(e).error());
    return *this;
  }

  template <class... Args>
  constexpr decltype(auto) emplace(Args&&... args) noexcept {
    if constexpr (is_void_v<T>) {
      v_.template emplace<0>();
    } else {
      return v_.template emplace<0>(std::forward<Args>(args)...);
    }
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Needs a held value: on an error std::get throws inside a noexcept function, which ends in
  // std::terminate.
  constexpr const Stored* operator->() const noexcept { return &std::get<0>(v_); }
  constexpr Stored* operator->() noexcept { return &std::get<0>(v_); }
  // Check has_value() first, as get_if gives a null pointer on an error. For void T no return
  // statement remains, so the return type becomes void.
  constexpr decltype(auto) operator*() const& noexcept {
    if constexpr (!is_void_v<T>) return (*std::get_if<0>(&v_));
  }
  constexpr decltype(auto) operator*() & noexcept {
    if constexpr (!is_void_v<T>) return (*std::get_if<0>(&v_));
  }
  // Returns an rvalue reference into this object, so the result must be used or moved from before
  // a temporary expected dies.
  constexpr decltype(auto) operator*() && noexcept {
    if constexpr (!is_void_v<T>) return std::move(*std::get_if<0>(&v_));
  }

  // Unlike operator*, this throws when an error is held.
  constexpr decltype(auto) value() const& {
    check();
    if constexpr (!is_void_v<T>) return (std::get<0>(v_));
  }
  constexpr decltype(auto) value() & {
    check();
    if constexpr (!is_void_v<T>) return (std::get<0>(v_));
  }
  constexpr decltype(auto) value() && {
    check();
    if constexpr (!is_void_v<T>) return std::move(std::get<0>(v_));
  }

  // The mirror of operator*: valid only while an error is held, since get_if<1> is null otherwise.
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  // Returns by value, so the held T is copied here and moved in the rvalue overload. The fallback
  // is converted to T only when an error is held.
  template <class U>
  requires(!is_void_v<T>) constexpr T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  requires(!is_void_v<T>) constexpr T value_or(U&& other) && {
    return has_value() ? std::move(std::get<0>(v_)) : static_cast<T>(std::forward<U>(other));
  }
  template <class G = E>
  constexpr E error_or(G&& other) const& {
    return has_value() ? static_cast<E>(std::forward<G>(other)) : error();
  }

  // f must itself return an expected, whose error type can be built from E. On an error f is not
  // called and the error is copied into that type.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<decltype(invokeValue(std::forward<F>(f), *this))>;
    if (has_value()) return invokeValue(std::forward<F>(f), *this);
    return R(unexpect, error());
  }
  // Wraps the plain result of f: a held 4 with a doubling f gives an expected holding 8. When f
  // returns void it still runs, and the result is an empty success.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<decltype(invokeValue(std::forward<F>(f), *this))>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    if constexpr (is_void_v<U>) {
      invokeValue(std::forward<F>(f), *this);
      return expected<U, E>();
    } else {
      return expected<U, E>(in_place, invokeValue(std::forward<F>(f), *this));
    }
  }
  // The counterpart of and_then: f runs only on an error and must return an expected, while a held
  // value is copied through.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<decltype(std::forward<F>(f)(error()))>;
    if (has_value()) {
      if constexpr (is_void_v<T>) {
        return R();
      } else {
        return R(in_place, std::get<0>(v_));
      }
    }
    return std::forward<F>(f)(error());
  }
  // Changes the error type to whatever f returns and keeps T; f is not called on success.
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<decltype(std::forward<F>(f)(error()))>;
    if (!has_value()) return expected<T, G>(unexpect, std::forward<F>(f)(error()));
    if constexpr (is_void_v<T>) {
      return expected<T, G>();
    } else {
      return expected<T, G>(in_place, std::get<0>(v_));
    }
  }

  template <class T2, class E2>
  requires(!is_void_v<T2>) friend constexpr bool operator==(const expected& x,
                                                            const expected<T2, E2>& y) {
    // States are compared first, so the code below reads the same alternative on both sides.
    if (x.has_value() != y.has_value()) return false;
    if (!x.has_value()) return x.error() == y.error();
    if constexpr (is_void_v<T>) {
      return true;
    } else {
      return *x == *y;
    }
  }
  // The constraints leave expected and unexpected operands to the other two overloads. An error
  // compares unequal to every plain value.
  template <class T2>
  requires(!__tw_compat::is_expected<T2> && !__tw_compat::is_unexpected<T2>) friend constexpr bool
  operator==(const expected& x, const T2& v) {
    return x.has_value() && static_cast<bool>(*x == v);
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && static_cast<bool>(x.error() == e.error());
  }

 private:
  // Called only once the source is known to hold a value. A void source has nothing to read, so
  // the placeholder is returned.
  template <class U, class G>
  static constexpr Stored convertValue(const expected<U, G>& other) {
    if constexpr (is_void_v<T>) {
      return Stored{};
    } else {
      return Stored(*other);
    }
  }
  // Lets the chaining functions treat void and non-void alike: f gets no argument for void,
  // otherwise a reference to the value, const because they pass a const object.
  template <class F, class Self>
  static constexpr decltype(auto) invokeValue(F&& f, Self& self) {
    if constexpr (is_void_v<T>) {
      return std::forward<F>(f)();
    } else {
      return std::forward<F>(f)(*self);
    }
  }
  constexpr void check() const {
    // The exception carries a copy of the error, even when value() was called on a temporary,
    // because this function is const.
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  // The active index is the only success flag, so no separate bool has to be kept in step.
  variant<Stored, E> v_;
};

}  // namespace std

#endif
