/*
 * Checks a name's first byte and its encoding, then scans it byte by byte.
 */
#include "util/account_name.h"

#include "util/utf8.h"

namespace util {

bool ValidAccountName(std::string_view name) {
  if (name.empty() || name.front() == '$' || !ValidUTF8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    // Bytes of multi-byte characters are 0x80 or above, so these comparisons match only real ASCII
    // characters.
    if (b < 0x20 || b == 0x7F || b == '/' || b == '+' || b == '#') return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace util
