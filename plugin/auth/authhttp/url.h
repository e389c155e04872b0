// URLs and URL form encoding for the requests to the outside authentication service.
#pragma once

#include "util/error.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace authhttp {

// An absolute http or https URL, split for the request line and the Host header. userinfo and
// the fragment are dropped.
struct URL {
  std::string scheme;    // lower case
  std::string host;      // without brackets for IPv6
  std::string port;      // as written; empty for the scheme's default
  std::string path;      // as written, "/" when empty
  std::string rawQuery;  // without "?"

  std::string effectivePort() const;  // the port, or 80/443
  std::string hostHeader() const;     // host[:port] as written
  std::string target() const;         // path[?query]
  std::string String() const;
};

// Parses a URL. Fails on control characters and on a malformed port; a URL without a scheme or
// host parses, and the request then fails when it is sent.
util::Result<URL> parseURL(std::string_view raw);

// Resolves a redirect's Location against the URL that answered.
util::Result<URL> resolveReference(const URL& base, std::string_view ref);

// Form encoding: a blank becomes "+", every byte other than letters, digits, "-", "_", "." and
// "~" becomes "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
util::Result<std::string> QueryUnescape(std::string_view s);

// Form values: keys in byte order, each with its values in the order they were added.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses "k=v&k2=v2"; pairs that cannot be decoded (bad escapes, ";" in the key) are dropped.
Values ParseQuery(std::string_view query);

// "k=v&k2=v2" with the keys sorted and every key and value form-encoded.
std::string Encode(const Values& values);

}  // namespace authhttp
