// URLs and the form encoding of the HTTP authentication provider. The input is five
// NUL-separated fields: a URL, a redirect's Location, a query text, a key and a value.
//
// Properties: what parses gives a request target and a Host header without blanks or control
// characters (nothing can be smuggled into the request), also after a redirect and after the
// provider's parameters were added; a URL with a host prints to a text that parses to the same
// parts; escaping and unescaping are inverse; decoding an encoded query gives the values back,
// so a user name or topic can never add a parameter of its own.
#include "plugin/auth/authhttp/url.h"
#include "tests/fuzz/checks.h"
#include "tests/fuzz/input.h"

#include <string>
#include <string_view>

namespace fuzzcheck {

namespace {

bool printable(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

bool sameParts(const authhttp::URL& a, const authhttp::URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path && a.rawQuery == b.rawQuery;
}

bool formEscaped(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~' || c == '+';
    if (unreserved) continue;
    if (c != '%' || i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

const char* checkURL(std::string_view raw, std::string_view ref, const std::string& key, const std::string& value) {
  auto u = authhttp::parseURL(raw);
  if (!u) return nullptr;
  if (!printable(u->target()) || !printable(u->hostHeader())) return "a parsed URL yields blanks or controls";
  if (!u->host.empty()) {
    auto again = authhttp::parseURL(u->String());
    if (!again || !sameParts(*u, *again)) return "a URL does not survive printing and parsing";
  }
  if (!u->host.empty() && !u->scheme.empty()) {
    if (auto next = authhttp::resolveReference(*u, ref)) {
      if (!printable(next->target()) || !printable(next->hostHeader())) return "a redirect yields blanks or controls";
    }
  }
  // The provider's access question: the URL's own parameters and its own.
  authhttp::Values q = authhttp::ParseQuery(u->rawQuery);
  q[key].push_back(value);
  q["topic"].push_back(value);
  u->rawQuery = authhttp::Encode(q);
  if (!printable(u->target())) return "added parameters yield blanks or controls";
  if (authhttp::ParseQuery(u->rawQuery) != q) return "added parameters do not decode to themselves";
  return nullptr;
}

}  // namespace

const char* Url(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string_view raw = in.field();
  const std::string_view ref = in.field();
  const std::string_view query = in.field();
  const std::string key(in.field());
  const std::string value(in.rest());

  const std::string escaped = authhttp::QueryEscape(value);
  if (!formEscaped(escaped)) return "an escaped text holds a reserved character";
  auto back = authhttp::QueryUnescape(escaped);
  if (!back || *back != value) return "unescaping does not invert escaping";

  const authhttp::Values parsed = authhttp::ParseQuery(query);
  if (authhttp::ParseQuery(authhttp::Encode(parsed)) != parsed) return "an encoded query decodes to other values";

  return checkURL(raw, ref, key, value);
}

}  // namespace fuzzcheck
