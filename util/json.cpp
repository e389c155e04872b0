/*
 * Writes text as JSON string literals in one pass over the bytes. AppendJSONString copies a run
 * that needs no escaping in one append, then handles what stopped it, a special character or a
 * UTF-8 step, by itself; JSONQuote does the same into a fresh string.
 */
#include "util/json.h"

#include "util/utf8.h"

namespace util {

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // A run of characters written as they are.
    std::size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || (escapeHTML && (r == '<' || r == '>' || r == '&'))) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run may have reached the end, so the loop condition must be tested before s[i] is
      // read.
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const UTF8Step st = NextUTF8(s, i);
      if (st.valid) out.append(s.data() + i, st.len);
      else out += "\xEF\xBF\xBD";
      i += st.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Reached only with escapeHTML; otherwise these three belong to a run.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    ++i;
  }
  out.push_back('"');
}

std::string JSONQuote(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escapeHTML);
  return out;
}

}  // namespace util
