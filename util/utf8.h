// UTF-8 as MQTT and JSON need it: well-formed sequences only (no overlong form, no surrogate,
// nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// The sequence at s[i] (i < s.size()): a well-formed character of len bytes (1 to 4), or, when
// not valid, the maximal ill-formed part of len bytes (1 to 3) that one U+FFFD replaces (the
// longest start of a well-formed sequence, or the one byte that starts none).
struct UTF8Step {
  std::size_t len;
  bool valid;
};
UTF8Step NextUTF8(std::string_view s, std::size_t i);

// Whether s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace util
