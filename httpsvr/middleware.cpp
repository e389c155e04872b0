/*
 * Builds the handlers that run around the routes: request logging, catching exceptions, answering
 * from a directory tree, the index fallback, the Host check and CORS. Factories return closures
 * that own their settings. A handler that returns without c.Abort() lets the chain go on, while
 * requestLog and recovery call c.Next() themselves and so wrap whatever comes later. Register
 * requestLog before recovery: an exception passing through requestLog would skip its count and its
 * log line. File names from a request go through resolveInside before answerFile reads them.
 */
#include "httpsvr/middleware.h"

#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "metrics/metrics.h"
#include "logger/logger.h"
#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <cctype>

namespace httpsvr {

namespace {

// write may take only part of the text, so the loop drops what was taken and goes on. An
// interrupted call is repeated; after another error, or a result of 0, the rest of the text is
// dropped without a report.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keeps client-chosen text on one log line: a newline becomes \x0a, and quotes and backslashes get
// a backslash. Bytes from 0x80 up pass unchanged, which needs the unsigned char: as negative
// values they would count as control characters.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out + "\"";
}

// The unit is chosen before rounding: 1500 ns gives "1.500µs", and 999999999 ns is still below a
// second and gives "1000.000ms".
std::string latencyText(std::chrono::nanoseconds d) {
  char buf[32];
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) std::snprintf(buf, sizeof buf, "%.0fns", ns);
  else if (ns < 1e6) std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  else if (ns < 1e9) std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  else std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  return buf;
}

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills our own tm, as localtime's shared buffer could be overwritten by another
  // thread.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

// Goes by the last extension, without letter case: "LOGO.PNG" is image/png, while "x.tar.gz" is
// looked up as ".gz", which the table lacks, and gets the default type. A dot before the last
// slash belongs to a directory, so "v1.2/readme" has no extension.
std::string_view contentType(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
  };
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// Absolute path with symbolic links resolved; nothing when the path does not exist, since realpath
// fails then.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Both paths must come from realPath, as this compares text only. The character after the root
// must be a slash, or "/srv/static2" would count as inside "/srv/static". The root "/" already
// ends in its slash and needs its own case.
bool inside(const std::string& resolved, const std::string& rootReal) {
  if (resolved == rootReal) return true;
  return resolved.size() > rootReal.size() && resolved.compare(0, rootReal.size(), rootReal) == 0 &&
         (rootReal == "/" || resolved[rootReal.size()] == '/');
}

// name (relative, "/"-separated, already decoded) resolved inside root, symbolic links
// followed; nothing when it does not exist or lies outside.
std::optional<std::string> resolveInside(const std::string& root, std::string_view name) {
  // c_str() ends at a NUL, so the path looked up would be shorter than the name given.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    // Compares whole segments, so "a..b" passes and "a/../b" does not. For the last segment slash
    // is npos, and substr then takes all that is left.
    if (rest.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The root is resolved too, so that a relative root, or one reached through a link, compares in
  // the same form as the file. An empty name gives the root itself.
  auto rootReal = realPath(root);
  if (!rootReal) return std::nullopt;
  auto resolved = realPath(*rootReal + "/" + std::string(name));
  if (!resolved || !inside(*resolved, *rootReal)) return std::nullopt;
  return resolved;
}

// Reads a regular file; nothing when it is not one or cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  auto data = util::ReadRegularFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Escapes both kinds of quotes, so the result fits in an attribute value as well as in text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Percent-encodes byte by byte, high four bits first: the UTF-8 bytes C3 A9 become "%C3%A9". The
// slash stays, which keeps the mark at the end of a directory's name.
std::string urlEscapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

void listDirectory(Context& c, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    c.Data(500, "text/plain; charset=utf-8", "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a directory gets the slash too. An entry that stat cannot
    // read, such as a dangling link, is listed without one.
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorts by byte value, so "Z" comes before "a".
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // The link is encoded for the URL first and for HTML second; the visible text needs HTML
    // escaping only. "a b" links to "a%20b", and a colon becomes "%3A", so that a name like "x:y"
    // is not read as a URL scheme.
    body += "<a href=\"" + htmlEscape(urlEscapePath(n)) + "\">" + htmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  c.Data(200, "text/html; charset=utf-8", std::move(body));
}

// Whether an Accept-Encoding header accepts coding (a name, or "*", without q=0).
bool acceptsEncoding(std::string_view header, std::string_view coding) {
  // Takes the comma-separated items one by one. With "gzip;q=0, br", asking for gzip skips the
  // first item for its weight and the second for its name, and the answer is false. An empty
  // header accepts nothing.
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    name = trim(name);
    // Only the header's letters are folded, so coding must be passed in lower case.
    if (name != "*" && !std::equal(name.begin(), name.end(), coding.begin(), coding.end(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      continue;
    }
    // "q=0", "q=0.0", "q=0.000": not acceptable.
    params = trim(params);
    if (params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string_view q = params.substr(2);
      // A weight made up of zeros and dots alone refuses the coding. "0.5" contains another digit
      // and accepts it; weights above zero are not ranked against each other.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) continue;
    }
    return true;
  }
  return false;
}

// Hashed build output under assets/ never changes under its name; index.html names the current
// ones and is checked every time.
void cacheHeaders(Context& c, std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The name is relative to the root, without a leading slash. The age is in seconds, 365 days.
  // Names that match neither case get no Cache-Control header.
  if (name.starts_with("assets/")) c.Header("Cache-Control", "public, max-age=31536000, immutable");
  else if (base == "index.html") c.Header("Cache-Control", "no-cache");
}

// Answers with the file name (relative to root, resolved to path), or with its precompressed
// sibling name.br or name.gz when the client accepts that coding; false when nothing can be read.
bool answerFile(Context& c, const std::string& root, std::string_view name, const std::string& path) {
  // The order is the preference: br is tried before gzip whatever weights the client gives.
  static constexpr std::pair<const char*, const char*> codings[] = {{"br", ".br"}, {"gzip", ".gz"}};
  const std::string accept = c.GetHeader("Accept-Encoding");
  bool sibling = false;
  for (const auto& [coding, ext] : codings) {
    // The sibling gets the same check as the file itself, so a link leading out of root is passed
    // over.
    auto packed = resolveInside(root, std::string(name) + ext);
    if (!packed) continue;
    // Set even when this client does not accept the coding: the plain answer must then carry Vary
    // too, or a shared cache could hand it to clients that would get the packed one.
    sibling = true;
    if (!acceptsEncoding(accept, coding)) continue;
    if (auto body = readFile(*packed)) {
      cacheHeaders(c, name);
      c.Header("Vary", "Accept-Encoding");
      c.Header("Content-Encoding", coding);
      // The type comes from the unpacked file's path; the sibling's ".br" would give the default
      // type.
      c.Data(200, contentType(path), std::move(*body));
      return true;
    }
  }
  auto body = readFile(path);
  // No header has been set yet at this point, so the caller is free to answer in another way.
  if (!body) return false;
  cacheHeaders(c, name);
  if (sibling) c.Header("Vary", "Accept-Encoding");
  c.Data(200, contentType(path), std::move(*body));
  return true;
}

// Counts one answered request. The labels stay few whatever clients send: the route as
// registered (or "other"), a known method (or "other"), the status code.
void countRequest(const Context& c) {
  static constexpr std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  std::string_view method = "other";
  for (auto m : known) {
    // The match is exact: "get" in lower case is counted as "other".
    if (c.Method() == m) method = m;
  }
  metrics::Default()
      .counter("tarq_http_requests_total",
               "HTTP requests answered, by method, route (as registered; \"other\" when no route matched) and "
               "status.",
               {{"method", std::string(method)},
                {"route", c.Route().empty() ? "other" : c.Route()},
                {"status", std::to_string(c.StatusCode())}})
      .Add();
}

}  // namespace

HandlerFunc requestLog() {
  return [](Context& c) {
    // A steady clock, so that setting the system time cannot distort the latency.
    auto start = std::chrono::steady_clock::now();
    // Runs the rest of the chain, so the status read below is the final one.
    c.Next();
    countRequest(c);
    auto latency = std::chrono::steady_clock::now() - start;
    char status[8];
    std::snprintf(status, sizeof status, "%3d", c.StatusCode());
    std::string method(c.Method());
    // Pads to the width of "OPTIONS" to line up the columns; a longer method is kept whole.
    if (method.size() < 7) method.resize(7, ' ');
    std::string line = "[HTTP] " + nowText() + " | " + status + " | " + latencyText(latency) + " | " + c.ClientIP() +
                       " | " + method + " " + quoteText(c.RawTarget()) + "\n";
    writeAll(STDOUT_FILENO, line);
  };
}

HandlerFunc recovery() {
  return [](Context& c) {
    std::string failure;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      // what() points into the exception, which ends with the catch block, so the text is copied.
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    std::string line = "[Recovery] " + nowText() + " panic recovered: " + failure + " (" + std::string(c.Method()) +
                       " " + c.RawTarget() + ")\n";
    writeAll(STDERR_FILENO, line);
    // A status can be chosen only while no answer has been written; otherwise the written one
    // stands.
    if (!c.Written()) c.Status(500);
    c.Abort();
  };
}

// Reads path as given, without the root check of resolveInside, so the caller must have settled
// which file it names.
void serveFile(Context& c, const std::string& path) {
  auto body = readFile(path);
  if (!body) {
    c.Data(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  c.Data(200, contentType(path), std::move(*body));
}

HandlerFunc staticFiles(std::string prefix, std::string root) {
  return [prefix = std::move(prefix), root = std::move(root)](Context& c) {
    const std::string& p = c.Path();
    // Each plain return here leaves the request to the later handlers; c.Abort() marks it as
    // answered. With prefix "/", the path "/assets/app.js" gives the name "assets/app.js".
    if (p.compare(0, prefix.size(), prefix) != 0) return;
    std::string_view name = std::string_view(p).substr(prefix.size());
    struct stat quick {};
    // Most requests (the API) name nothing: one stat answers that before the full resolution.
    if (::stat((root + "/" + std::string(name)).c_str(), &quick) != 0) return;
    auto resolved = resolveInside(root, name);
    if (!resolved) return;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      // Relative links of a listing need the trailing slash.
      if (!p.empty() && p.back() != '/') {
        auto slash = c.RawPath().rfind('/');
        // Takes the last segment from the raw path, where it is still encoded, and makes the
        // target relative: "/docs/my%20dir" with query "x=1" redirects to "my%20dir/?x=1".
        std::string loc = c.RawPath().substr(slash + 1) + "/";
        if (!c.RawQuery().empty()) loc += "?" + c.RawQuery();
        c.Header("Location", loc);
        c.Data(301, "text/html; charset=utf-8", "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
        c.Abort();
        return;
      }
      // "docs/" gives "docs/index.html", and the empty name gives "index.html" in the root.
      std::string index = std::string(name) + (name.empty() || name.back() == '/' ? "" : "/") + "index.html";
      if (auto idx = resolveInside(root, index)) {
        if (answerFile(c, root, index, *idx)) {
          c.Abort();
          return;
        }
      }
      // Reached when index.html is missing, resolves outside root or cannot be read.
      listDirectory(c, *resolved);
      c.Abort();
      return;
    }
    if (!answerFile(c, root, name, *resolved)) return;  // not a regular readable file: names nothing we can serve
    c.Abort();
  };
}

HandlerFunc indexFallback(std::string root) {
  return [root = std::move(root)](Context& c) {
    if (c.RawTarget().compare(0, 4, "/api") == 0) return;
    // Looked up on each request, so a replaced index.html is served without a restart.
    auto index = resolveInside(root, "index.html");
    if (!index || !answerFile(c, root, "index.html", *index)) {
      c.Data(404, "text/plain; charset=utf-8", "404 page not found");
    }
  };
}

// --- Host and CORS ---------------------------------------------------------------------------

namespace {

const logger::Logger& log() {
  // Created on first use, not during static initialization, when the logger might not be set up
  // yet.
  static const logger::Logger l = logger::Get().Named("httpserver");
  return l;
}

// Goes through unsigned char because tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// The name of a Host header: without the port, brackets kept off an IPv6 address.
std::string hostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    // The name starts at 1, so its length is end - 1: in "[::1]:8080" the bracket is at 4, and
    // three characters give "::1". Without a closing bracket the rest is taken.
    return lower(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  return lower(host);
}

}  // namespace

HandlerFunc hostCheck(std::vector<std::string> names) {
  // Allowed names take the same form as the header's, so an entry "Example.com:80" matches the
  // host "example.com" on any port.
  for (auto& n : names) n = hostName(n);
  return [names = std::move(names)](Context& c) {
    const std::string name = hostName(c.GetHeader("Host"));
    // An empty name is refused even if the list holds one, and an empty list refuses every
    // request.
    if (!name.empty() && std::find(names.begin(), names.end(), name) != names.end()) return;
    c.Counts().hostsRefused.Add();
    log().Warn("HTTP请求的主机名不在允许列表中", {{"host", c.GetHeader("Host")}, {"remoteAddr", c.ClientIP()}});
    c.Data(421, "text/plain; charset=utf-8", "421 Misdirected Request");
    c.Abort();
  };
}

// An empty list registers nothing. Origins are compared whole, with scheme and port but without
// letter case, so there are no wildcards. A request from an unlisted origin still runs, but its
// answer gets no CORS headers.
void registerCors(Engine& e, const std::vector<std::string>& allowedOrigins) {
  if (allowedOrigins.empty()) return;
  std::vector<std::string> origins;
  for (const auto& o : allowedOrigins) origins.push_back(lower(o));
  e.Use([origins = std::move(origins)](Context& c) {
    const std::string origin = c.GetHeader("Origin");
    if (origin.empty() || std::find(origins.begin(), origins.end(), lower(origin)) == origins.end()) return;
    // Echoes the one origin that asked, so the answer differs by origin and Vary has to say so.
    c.Header("Access-Control-Allow-Origin", origin);
    c.Header("Vary", "Origin");
    c.Header("Access-Control-Expose-Headers", "Content-Length, Content-Type, Content-Disposition, Retry-After");
    // A browser's preflight carries no Authorization header, so it is answered here, before any
    // handler registered later. The browser may reuse the answer for 600 seconds.
    if (c.Method() == "OPTIONS") {
      c.Header("Access-Control-Allow-Headers", "Content-Type, Authorization");
      c.Header("Access-Control-Allow-Methods", "POST, GET, PUT, DELETE, OPTIONS");
      c.Header("Access-Control-Max-Age", "600");
      c.Status(204);
      c.Abort();
    }
  });
}

}  // namespace httpsvr
