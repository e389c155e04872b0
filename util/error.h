// Error values. Operations report failure by returning an Error (or a Result holding one); the
// caller decides whether to log it. An error has a kind, a std::error_code that code tests
// (err.is(net::Errc::eof)), and a text for logs and answers, kept verbatim. Each package that
// has kinds worth testing defines them as an enum with its own category; an error nobody tests
// is of the kind util::Errc::failed.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

enum class Errc { failed = 1 };
const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace util

template <>
struct std::is_error_code_enum<util::Errc> : std::true_type {};

namespace util {

class Error {
 public:
  Error() = default;  // no error
  // An error of no particular kind.
  explicit Error(std::string text) : text_(std::move(text)), code_(Errc::failed) {}
  // An error of kind code (not zero).
  Error(std::error_code code, std::string text) : text_(std::move(text)), code_(code) {}

  explicit operator bool() const { return static_cast<bool>(code_); }
  const std::string& message() const { return text_; }
  const std::error_code& code() const { return code_; }
  // Whether this is an error of the kind kind (an enum of some package's error codes).
  template <class E, class = std::enable_if_t<std::is_error_code_enum_v<E>>>
  bool is(E kind) const {
    return code_ == kind;
  }

 private:
  std::string text_;
  std::error_code code_;
};

// A value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace util
