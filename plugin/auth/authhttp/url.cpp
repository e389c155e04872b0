#include "plugin/auth/authhttp/url.h"

#include <cctype>

namespace authhttp {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Error parseError(std::string_view raw, std::string_view what) {
  return util::Error("parse \"" + std::string(raw) + "\": " + std::string(what));
}

// The scheme at the front of raw ("http" of "http://..."), or empty when raw has none.
std::string_view schemeOf(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      continue;
    if (c == ':' && i > 0) return raw.substr(0, i);
    return {};
  }
  return {};
}

}  // namespace

std::string URL::effectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string URL::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::target() const {
  std::string t = path.empty() ? "/" : path;
  if (!rawQuery.empty()) t += "?" + rawQuery;
  return t;
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!host.empty()) s += "//" + hostHeader();
  s += path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  return s;
}

util::Result<URL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return parseError(raw, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.starts_with(":")) return parseError(raw, "missing protocol scheme");
  std::string_view scheme = schemeOf(rest);
  if (!scheme.empty()) {
    for (char c : scheme) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(scheme.size() + 1);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view portPart;
    if (authority.starts_with("[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
      u.host = std::string(authority.substr(1, close - 1));
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && !portPart.starts_with(":"))
        return parseError(raw, "invalid port \"" + std::string(portPart) + "\" after host");
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      u.host = std::string(authority.substr(0, colon));
      portPart = authority.substr(colon);
    } else {
      u.host = std::string(authority);
    }
    if (!portPart.empty()) {
      std::string_view digits = portPart.substr(1);
      for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return parseError(raw, "invalid port \"" + std::string(portPart) + "\" after host");
      }
      u.port = std::string(digits);
    }
    for (char c : u.host) {
      if (c == ' ' || c == '%') return parseError(raw, "invalid character in host name");
    }
  }
  u.path = std::string(rest);
  return u;
}

util::Result<URL> resolveReference(const URL& base, std::string_view ref) {
  if (!schemeOf(ref).empty()) return parseURL(ref);
  if (ref.starts_with("//")) return parseURL(base.scheme + ":" + std::string(ref));
  auto r = parseURL(ref);
  if (!r) return r;
  URL u = base;
  u.rawQuery = r->rawQuery;
  if (r->path.starts_with("/")) {
    u.path = r->path;
  } else if (r->path.empty()) {
    if (ref.find('?') == std::string_view::npos) u.rawQuery = base.rawQuery;
  } else {
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    u.path = dir + r->path;
  }
  return u;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

util::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return util::Error("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return util::Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    v[*key].push_back(*value);
  }
  return v;
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace authhttp
