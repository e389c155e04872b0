// Reads a fuzz input as a sequence of small values. Reading past the end yields zeros and empty
// texts, so every input, however short, is a complete program of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzcheck {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(reinterpret_cast<const char*>(data)), n_(size) {}

  bool empty() const { return n_ == 0; }

  std::uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return static_cast<std::uint8_t>(*p_++);
  }

  // A text of up to 255 bytes, its length in the first byte.
  std::string_view text() { return take(byte()); }

  // Everything up to the next separator byte (or the end); the separator is consumed.
  std::string_view field(char sep = '\0') {
    std::string_view rest(p_, n_);
    std::size_t at = rest.find(sep);
    std::string_view f = rest.substr(0, at);
    const std::size_t used = at == std::string_view::npos ? n_ : at + 1;
    p_ += used;
    n_ -= used;
    return f;
  }

  std::string_view rest() { return take(n_); }

 private:
  std::string_view take(std::size_t len) {
    if (len > n_) len = n_;
    std::string_view s(p_, len);
    p_ += len;
    n_ -= len;
    return s;
  }

  const char* p_;
  std::size_t n_;
};

}  // namespace fuzzcheck
