/*
 * Parses a raw request target into path and query, picks a handler chain for it and runs that
 * chain on one Context, which also collects the answer. The constructor does the parsing and
 * reports failure through ok(), to be checked before serving. Engine::ServeHTTP then stores the
 * matched route and its parameters in the Context and starts the chain; index_ is the shared
 * position that Next advances and Abort moves past the end. Middleware has to be added before the
 * routes it wraps, because Handle copies the list.
 */
#include "httpsvr/router.h"

#include <boost/beast/http/field.hpp>

#include <limits>

namespace httpsvr {

namespace {

// Half the maximum leaves room for the increments Next still makes while nested calls unwind after
// Abort; the maximum itself would wrap to 0 and run the chain again.
constexpr std::size_t abortIndex = std::numeric_limits<std::size_t>::max() / 2;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty segments are kept, so a trailing slash counts: "/a/b" gives two segments, "/a/b/" three,
// and "/" a single empty one.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (true) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> unescape(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes (0 + 2 < 3) and becomes 4 * 16 + 1 =
      // 65, 'A', while "%4" fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// --- Context ---------------------------------------------------------------------------------

Context::Context(const Request& req, std::string clientIP) : req_(req), clientIP_(std::move(clientIP)) {
  method_ = std::string(req.method_string());
  rawTarget_ = std::string(req.target());
  std::string_view t = rawTarget_;
  // absolute-form (proxies): keep the path
  if (auto scheme = t.find("://"); !t.empty() && t.front() != '/' && scheme != std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // Targets such as the "*" of OPTIONS end here.
  if (t.empty() || t.front() != '/') {
    ok_ = false;
    return;
  }
  auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  // A '+' in a path stands for itself; it means a space only in the query.
  auto decoded = unescape(rawPath_, false);
  if (!decoded) {
    ok_ = false;
    return;
  }
  path_ = std::move(*decoded);
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::Query(std::string_view key) const {
  // Parsed on the first call and kept, hence the mutable query_. For "a=1&a=2&b" key "a" yields
  // "1" and "b" an empty string, which differs from an absent key.
  if (!query_) {
    query_.emplace();
    std::string_view q = rawQuery_;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      auto k = unescape(pair.substr(0, eq), true);
      auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!k || !v) continue;  // a malformed pair is dropped
      query_->emplace_back(std::move(*k), std::move(*v));
    }
  }
  for (const auto& [k, v] : *query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Context::GetHeader(std::string_view name) const {
  auto it = req_.find(name);
  if (it == req_.end()) return {};
  return std::string(it->value());
}

void Context::Header(std::string_view name, std::string_view value) {
  if (written_) return;
  for (auto& [k, v] : headers_) {
    if (boost::beast::iequals(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void Context::Data(int status, std::string_view contentType, std::string body) {
  if (written_) return;
  // Has to precede written_ = true, after which Header ignores its call. It replaces a
  // Content-Type set earlier.
  if (!contentType.empty()) Header("Content-Type", contentType);
  written_ = true;
  status_ = status;
  body_ = std::move(body);
}

void Context::Stream(int status, std::string_view contentType, std::shared_ptr<StreamBody> body) {
  if (written_) return;
  if (!contentType.empty()) Header("Content-Type", contentType);
  written_ = true;
  status_ = status;
  stream_ = std::move(body);
}

void Context::Status(int status) {
  if (written_) return;
  written_ = true;
  status_ = status;
}

const Limits& Context::Bounds() const {
  static const Limits defaults;
  return engine_ ? engine_->limits : defaults;
}

const Refusals& Context::Counts() const { return HttpRefusals(); }

void Context::File(int status, std::string_view contentType, boost::beast::file_posix file) {
  // A file that comes too late is closed when the by-value parameter is destroyed.
  if (written_) return;
  if (!contentType.empty()) Header("Content-Type", contentType);
  written_ = true;
  status_ = status;
  file_.emplace(std::move(file));
}

// index_ names the running handler. In a chain of three, when handler 1 calls Next, the inner loop
// runs handler 2 and leaves index_ at 3, so the outer loop finds nothing left and no handler runs
// twice. The loop does not look at written_: middleware that answers and wants to end the request
// must also call Abort.
void Context::Next() {
  ++index_;
  while (chain_ && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = abortIndex; }

bool Context::IsAborted() const { return index_ >= abortIndex; }

// --- Engine ----------------------------------------------------------------------------------

void Engine::Use(HandlerFunc middleware) {
  middleware_.push_back(std::move(middleware));
  // Rebuilt on each call, so unmatched requests also run middleware added after the last route.
  unmatched_ = std::make_shared<HandlersChain>(middleware_);
}

void Engine::Handle(std::string method, std::string_view path, HandlerFunc handler) {
  route r;
  r.method = std::move(method);
  r.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  for (auto seg : splitPath(path)) r.segments.emplace_back(seg);
  auto chain = std::make_shared<HandlersChain>(middleware_);
  chain->push_back(std::move(handler));
  r.chain = std::move(chain);
  routes_.push_back(std::move(r));
}

const Engine::route* Engine::match(const Context& c, std::vector<std::pair<std::string, std::string>>& params) const {
  // Splitting comes before decoding so that an escaped slash stays within its segment: "/t/a%2Fb"
  // gives "t" and "a/b", not three segments.
  auto raw = splitPath(c.RawPath());
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (auto s : raw) {
    auto d = unescape(s, false);
    if (!d) return nullptr;
    segs.push_back(std::move(*d));
  }
  // A route of plain segments wins over one with parameters; otherwise the first registered.
  const route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> bestParams;
  for (const auto& r : routes_) {
    // Methods compare exactly, so a HEAD request does not fall back to a GET route.
    if (r.method != c.Method() || r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> ps;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want.front() == ':') {
        if (segs[i].empty()) ok = false;
        else ps.emplace_back(want.substr(1), segs[i]);
      } else {
        ok = want == segs[i];
      }
    }
    if (!ok) continue;
    // No parameters were captured, so this is a plain route and wins at once, even over an earlier
    // match: "/m/latest" beats "/m/:id" in either order of registration.
    if (ps.empty()) {
      params.clear();
      return &r;
    }
    if (!best) {
      best = &r;
      bestParams = std::move(ps);
    }
  }
  if (best) params = std::move(bestParams);
  return best;
}

void Engine::ServeHTTP(Context& c) const {
  c.engine_ = this;
  const route* r = match(c, c.params_);
  if (r) c.route_ = r->path;
  // The Context gets only a raw pointer, so this shared_ptr keeps the chain alive while it runs.
  auto chain = r ? r->chain : unmatched_;
  c.chain_ = chain.get();
  c.index_ = 0;
  if (!chain->empty()) {
    (*chain)[0](c);
    c.Next();
  }
  // A matched route that writes nothing is not a 404: it keeps the default status 200 with an
  // empty body.
  if (!r && !c.Written()) c.Data(404, "text/plain", "404 page not found");
}

}  // namespace httpsvr
