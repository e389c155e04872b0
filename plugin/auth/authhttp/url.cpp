// URLs through Boost.URL: parsing (RFC 3986), resolving a redirect's Location, and the form
// encoding of keys and values.
#include "plugin/auth/authhttp/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace authhttp {

namespace urls = boost::urls;

namespace {

util::Error parseError(std::string_view raw, std::string_view what) {
  return util::Error("parse \"" + std::string(raw) + "\": " + std::string(what));
}

// The form encoding: a blank is "+", everything but the unreserved characters is escaped.
urls::encoding_opts formOpts() {
  urls::encoding_opts o;
  o.space_as_plus = true;
  return o;
}

}  // namespace

// For connecting and for the idle key; hostHeader uses only a port that was written in the URL.
std::string URL::effectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string URL::hostHeader() const {
  // The host is stored without brackets, so a colon in it marks an IPv6 address: "::1" with port
  // 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::target() const {
  std::string t = path.empty() ? "/" : path;
  if (!rawQuery.empty()) t += "?" + rawQuery;
  return t;
}

// Unlike target, leaves an empty path empty. The text serves both error messages and, in
// resolveReference, as the base to be parsed again.
std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!host.empty()) s += "//" + hostHeader();
  s += path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  return s;
}

util::Result<URL> parseURL(std::string_view raw) {
  // Tested ahead of the parser to give a specific message, as is the leading colon below.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return parseError(raw, "invalid control character in URL");
  }
  if (raw.starts_with(":")) return parseError(raw, "missing protocol scheme");
  auto r = urls::parse_uri_reference(raw);
  if (!r) return parseError(raw, r.error().message());
  // A view into raw, not a copy; the parts are therefore copied into strings before returning.
  const urls::url_view& v = *r;
  URL u;
  u.scheme = std::string(v.scheme());
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.has_authority()) {
    // IP literals without their brackets; a registered name as written.
    u.host = std::string(v.encoded_host_address());
    // The host goes undecoded to name resolution and the TLS name check, so an escaped one is
    // refused.
    if (u.host.find('%') != std::string::npos) return parseError(raw, "invalid character in host name");
    u.port = std::string(v.port());
  }
  u.path = std::string(v.encoded_path());
  // After an authority the path is empty or begins with "/". Boost.URL 1.81 lets text that is
  // no port ("http://h:)9/") run on into the path, which would make a request target of it.
  if (v.has_authority() && !u.path.empty() && u.path.front() != '/') {
    // Rebuilds the port text as it was written: port "80" followed by the path "x/" is reported as
    // ":80x".
    const std::string bad = ":" + u.port + u.path.substr(0, u.path.find('/'));
    return parseError(raw, "invalid port \"" + bad + "\" after host");
  }
  // A fragment is not kept, so it is never sent or shown.
  if (v.has_query()) u.rawQuery = std::string(v.encoded_query());
  return u;
}

util::Result<URL> resolveReference(const URL& base, std::string_view ref) {
  const std::string baseText = base.String();  // the view below points into it
  // The base must have a scheme, whereas ref may be relative.
  auto b = urls::parse_uri(baseText);
  if (!b) return parseError(baseText, b.error().message());
  auto r = urls::parse_uri_reference(ref);
  if (!r) return parseError(ref, r.error().message());
  urls::url out(*b);
  if (auto res = out.resolve(*r); !res) return parseError(ref, res.error().message());
  // Parsing the result again applies the same host, port and scheme rules to a redirect target as
  // to a configured URL.
  return parseURL(out.buffer());
}

// "a b/c" becomes "a+b%2Fc", and a literal plus becomes "%2B", so that it does not come back as a
// blank.
std::string QueryEscape(std::string_view s) { return urls::encode(s, urls::unreserved_chars, formOpts()); }

util::Result<std::string> QueryUnescape(std::string_view s) {
  // Checks the escapes before anything is decoded; "%4" or "%zz" is an error.
  auto p = urls::make_pct_string_view(s);
  if (!p) return util::Error("invalid URL escape in \"" + std::string(s) + "\"");
  std::string out;
  p->decode(formOpts(), urls::string_token::assign_to(out));
  return out;
}

// Lenient: a pair that has a bad escape or contains ";" is left out, and the rest is still read.
// Repeated keys keep their values in order.
Values ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" is key "a" with value "b=c"; "flag" without one
    // gets an empty value.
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
      // Each pair writes at least "=", so out is empty only before the first one. {a: [1, 2], b:
      // ["x y"]} gives "a=1&a=2&b=x+y"; a key with no values writes nothing.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace authhttp
