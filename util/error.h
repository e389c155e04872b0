// Error values. Operations report failure by returning an Error (or a Result holding one); the
// caller decides whether to log it. The text is what logs and answers show, so it is kept
// verbatim.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return text_; }
  bool is(std::string_view text) const { return set_ && text_ == text; }

 private:
  std::string text_;
  bool set_ = false;
};


// A value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}   // NOLINT(google-explicit-constructor)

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
