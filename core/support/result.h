// Result<T, E>: a value or an error, the return type of every fallible operation.
// Tested by tests/cpp/support/result_test.cpp.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvolk {

// Wrappers that say which side a value goes to: `return Ok(v);`, `return Err(e);`.
template <class T>
struct OkValue {
  T value;
};
template <class E>
struct ErrValue {
  E error;
};
template <class T>
OkValue<std::decay_t<T>> Ok(T&& v) {
  return {std::forward<T>(v)};
}
inline OkValue<std::monostate> Ok() { return {}; }
template <class E>
ErrValue<std::decay_t<E>> Err(E&& e) {
  return {std::forward<E>(e)};
}

// Result<void, E> holds std::monostate on the success side.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using error_type = E;

  template <class U>
    requires std::is_constructible_v<value_type, U&&>
  Result(OkValue<U>&& ok) : data_(std::in_place_index<0>, std::move(ok.value)) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(ErrValue<U>&& err) : data_(std::in_place_index<1>, std::move(err.error)) {}

  bool is_ok() const { return data_.index() == 0; }
  bool is_err() const { return data_.index() == 1; }
  explicit operator bool() const { return is_ok(); }

  value_type& value() & {
    assert(is_ok());
    return *std::get_if<0>(&data_);
  }
  const value_type& value() const& {
    assert(is_ok());
    return *std::get_if<0>(&data_);
  }
  value_type&& value() && {
    assert(is_ok());
    return std::move(*std::get_if<0>(&data_));
  }
  E& error() & {
    assert(is_err());
    return *std::get_if<1>(&data_);
  }
  const E& error() const& {
    assert(is_err());
    return *std::get_if<1>(&data_);
  }
  E&& error() && {
    assert(is_err());
    return std::move(*std::get_if<1>(&data_));
  }

  value_type& operator*() & { return value(); }
  const value_type& operator*() const& { return value(); }
  value_type* operator->() { return &value(); }
  const value_type* operator->() const { return &value(); }

 private:
  std::variant<value_type, E> data_;
};

}  // namespace tarvolk

// Evaluates a Result expression; on error returns the error from the enclosing function
// (which must return a Result with a compatible error type), otherwise yields the value.
#define TVK_TRY(expr)                                        \
  ({                                                         \
    auto tvk_try_result_ = (expr);                           \
    if (tvk_try_result_.is_err())                            \
      return ::tarvolk::Err(std::move(tvk_try_result_).error()); \
    std::move(tvk_try_result_).value();                      \
  })
