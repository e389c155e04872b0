/*
 * Translates MQTT topic names and filters into NATS subjects and key-value keys, and back again.
 * Topics are cut at "/" and each level goes through one token encoder; building a subject,
 * measuring it and decoding it all rest on the same test of which bytes need escaping. The
 * decoders refuse spellings the encoders would not produce, which keeps the mapping one to one.
 * Keys use a second escape, written with "=", and leave "/" in place. No function keeps state
 * between calls.
 */
#include "cluster/subject.h"

namespace cluster {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// AppendToken, TopicSubjectLength and DecodeToken must agree on this set, so it is tested only
// here. b has to be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
// pass the b <= 0x20 test.
bool escaped(unsigned char b) { return b <= 0x20 || b == 0x7F || b == '.' || b == '*' || b == '>' || b == '%'; }

// Lower-case digits give -1, as the encoders write upper case only: "%2e" is refused, so "." keeps
// the single spelling "%2E".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn with each "/"-separated level of text ("a/" has the levels "a" and "").
template <class Fn>
void forEachLevel(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      fn(text.substr(start), true);
      return;
    }
    fn(text.substr(start, slash - start), false);
    start = slash + 1;
  }
}

}  // namespace

void AppendToken(std::string& out, std::string_view level) {
  if (level.empty()) {
    out += '%';
    return;
  }
  for (char ch : level) {
    const auto b = static_cast<unsigned char>(ch);
    if (escaped(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
}

std::optional<std::string> DecodeToken(std::string_view token) {
  if (token == "%") return std::string();
  if (token.empty()) return std::nullopt;
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto b = static_cast<unsigned char>(token[i]);
    if (b != '%') {
      // A byte that would have been escaped cannot stand for itself.
      if (escaped(b)) return std::nullopt;
      out += token[i];
      continue;
    }
    // Both digits must lie inside the token: in "a%2" i is 1 and i + 2 equals the size 3, so it is
    // refused before token[i + 2] is read.
    if (i + 2 >= token.size()) return std::nullopt;
    const int hi = hexValue(token[i + 1]), lo = hexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto v = static_cast<unsigned char>(hi * 16 + lo);
    if (!escaped(v)) return std::nullopt;  // one spelling per level
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::string TopicSubject(std::string_view prefix, std::string_view topic) {
  std::string s;
  s.reserve(prefix.size() + topic.size() + 8);
  s += prefix;
  bool first = prefix.empty();
  forEachLevel(topic, [&](std::string_view level, bool) {
    if (!first) s += '.';
    first = false;
    AppendToken(s, level);
  });
  return s;
}

// Mirrors TopicSubject step by step, so a change to one must be made to the other. For prefix
// "s.0" and topic "a//b." it counts 3 + 2 + 2 + 5 = 12, the length of "s.0.a.%.b%2E".
std::size_t TopicSubjectLength(std::string_view prefix, std::string_view topic) {
  std::size_t n = prefix.size();
  bool first = prefix.empty();
  forEachLevel(topic, [&](std::string_view level, bool) {
    if (!first) ++n;
    first = false;
    if (level.empty()) {
      ++n;
      return;
    }
    for (char ch : level) n += escaped(static_cast<unsigned char>(ch)) ? 3 : 1;
  });
  return n;
}

std::optional<std::string> SubjectTopic(std::string_view prefix, std::string_view subject) {
  std::string_view rest = subject;
  if (!prefix.empty()) {
    // The prefix must end at a token boundary: with "s.1", the subject "s.10.a" starts with the
    // prefix but has "0" where the "." is needed.
    if (!subject.starts_with(prefix) || subject.size() <= prefix.size() || subject[prefix.size()] != '.')
      return std::nullopt;
    rest = subject.substr(prefix.size() + 1);
  }
  std::string topic;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view token = rest.substr(start, dot == std::string_view::npos ? rest.npos : dot - start);
    auto level = DecodeToken(token);
    if (!level) return std::nullopt;
    topic += *level;
    if (dot == std::string_view::npos) break;
    topic += '/';
    start = dot + 1;
  }
  return topic;
}

std::vector<std::string> FilterSubjects(std::string_view prefix, std::string_view filter) {
  std::string s(prefix);
  std::string parent;
  bool first = prefix.empty();
  bool multi = false;
  forEachLevel(filter, [&](std::string_view level, bool last) {
    // The parent is taken before the separator is added: for prefix "s.0" and filter "a/#", parent
    // is "s.0.a" while s goes on to become "s.0.a.>".
    if (last && level == "#") {
      parent = s;
      multi = true;
    }
    if (!first) s += '.';
    first = false;
    if (level == "+") s += '*';
    else if (level == "#" && last) s += '>';
    else AppendToken(s, level);
  });
  std::vector<std::string> out{s};
  // "#" alone has no parent level: the empty name is never published.
  if (multi && parent.size() > prefix.size()) out.push_back(parent);
  return out;
}

namespace {
bool plainKeyByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '/';
}
}  // namespace

std::string KvKey(std::string_view topic) {
  std::string out;
  out.reserve(topic.size() + 8);
  for (char ch : topic) {
    const auto b = static_cast<unsigned char>(ch);
    if (plainKeyByte(b)) {
      out += ch;
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> KvKeyTopic(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b != '=') {
      if (!plainKeyByte(b)) return std::nullopt;
      out += key[i];
      continue;
    }
    if (i + 2 >= key.size()) return std::nullopt;
    const int hi = hexValue(key[i + 1]), lo = hexValue(key[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto v = static_cast<unsigned char>(hi * 16 + lo);
    // An escape for a byte that needed none is refused, so "=61" does not pass as a second key for
    // the topic "a".
    if (plainKeyByte(v)) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

bool SubjectMatches(std::string_view subscription, std::string_view subject) {
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::size_t si = subscription.find('.', i);
    const std::string_view st = subscription.substr(i, si == subscription.npos ? subscription.npos : si - i);
    if (st == ">") return j <= subject.size();  // one or more tokens left
    if (j > subject.size()) return false;
    const std::size_t sj = subject.find('.', j);
    const std::string_view tt = subject.substr(j, sj == subject.npos ? subject.npos : sj - j);
    if (st != "*" && st != tt) return false;
    // Without ">" both sides must run out of tokens together: "a.*" matches "a.b" but neither "a"
    // nor "a.b.c". "a.>" does not match "a" either, since the subject ends before ">" is reached.
    if (si == subscription.npos) return sj == subject.npos;
    if (sj == subject.npos) return false;
    i = si + 1;
    j = sj + 1;
  }
}

}  // namespace cluster
