// A small HTTP engine: routes by method and path (":name" segments match one segment),
// middleware chains fixed at registration, per-request values and the answer.
//
// A route's chain is the middleware added before the route, in the order added, followed by
// its handler. A request that matches no route (unknown path, or a known path with another
// method) runs every middleware; when nothing has answered by then, the engine answers 404
// with "404 page not found".
//
// The first answer written is the one sent: later writes and headers are ignored, as they
// would be on a connection whose answer has already gone out.
#pragma once

#include "httpsvr/limits.h"

#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpsvr {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// An unexpected failure inside a handler. The recovery middleware turns it (and any other
// exception) into HTTP 500 with an empty body.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The body of an answer that goes on after its handler has returned (a Server-Sent Events
// stream). The server sends the status and headers set on the Context, then asks for bytes until
// the stream ends or the client goes away. Next and Idle are called on the connection's task,
// one at a time; only the wake function given to Next may be called from other threads.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  enum class Poll { Data, Wait, End };
  // Appends what is ready to out and answers Data; or answers Wait when nothing is, and calls
  // wake (once, from any thread) when something may be; or answers End.
  virtual Poll Next(std::string& out, std::function<void()> wake) = 0;
  // Nothing was sent for IdleInterval: appends bytes that keep the connection alive, or answers
  // false to end the stream.
  virtual bool Idle(std::string& out) = 0;
  virtual std::chrono::milliseconds IdleInterval() const = 0;
};

class Context;
class Engine;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Percent-decodes text; plusAsSpace for query components. Nothing on a malformed escape.
std::optional<std::string> unescape(std::string_view text, bool plusAsSpace);

class Context {
 public:
  // target parsing fails (bad escape, not an origin-form path): ok() is false.
  Context(const Request& req, std::string clientIP);

  bool ok() const { return ok_; }

  // --- request
  const Request& Req() const { return req_; }
  std::string_view Method() const { return method_; }
  const std::string& RawTarget() const { return rawTarget_; }  // as sent on the request line
  const std::string& RawPath() const { return rawPath_; }      // path as sent, without query
  const std::string& Path() const { return path_; }            // decoded path
  const std::string& RawQuery() const { return rawQuery_; }
  const std::string& ClientIP() const { return clientIP_; }
  const std::string& Body() const { return req_.body(); }
  // The decoded value of the path parameter ":name", empty when there is none.
  std::string Param(std::string_view name) const;
  // The first value of a query key, decoded; nothing when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The first value of a request header; empty when absent.
  std::string GetHeader(std::string_view name) const;
  // The path of the matched route as registered ("/api/v2/messages/:messageID"); empty for a
  // request that matched no route.
  const std::string& Route() const { return route_; }

  // The bounds of the engine that serves the request (the defaults outside an engine) and the
  // counts of what they refuse.
  const Limits& Bounds() const;
  const Refusals& Counts() const;

  // --- per-request values
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  template <class T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // --- answer
  void Header(std::string_view name, std::string_view value);
  void Data(int status, std::string_view contentType, std::string body);
  void Status(int status);  // an answer with an empty body
  // An answer whose body is a stream (sent without a length, chunked for HTTP/1.1).
  void Stream(int status, std::string_view contentType, std::shared_ptr<StreamBody> body);
  const std::shared_ptr<StreamBody>& StreamedBody() const { return stream_; }
  // An answer whose body is an open file, sent from its start to its end; the file is closed
  // once sent (or when the answer is not sent).
  void File(int status, std::string_view contentType, boost::beast::file_posix file);
  // The file of an answer written by File (empty otherwise); the server takes it to send it.
  std::optional<boost::beast::file_posix>& ResponseFile() { return file_; }
  bool Written() const { return written_; }
  int StatusCode() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  const std::string& ResponseBody() const { return body_; }

  // --- chain
  // Runs the rest of the chain now (for middleware that acts after the later handlers).
  void Next();
  // Stops the chain: no later handler runs.
  void Abort();
  bool IsAborted() const;

 private:
  friend class Engine;
  const Request& req_;
  bool ok_ = true;
  std::string method_;
  std::string rawTarget_;
  std::string rawPath_;
  std::string path_;
  std::string rawQuery_;
  std::string clientIP_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::map<std::string, std::any> values_;

  bool written_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::shared_ptr<StreamBody> stream_;
  std::optional<boost::beast::file_posix> file_;
  std::string route_;

  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
  const Engine* engine_ = nullptr;
};

class Engine {
 public:
  void Use(HandlerFunc middleware);
  // path without or with its leading slash: "api/v2/topics/:topicID".
  void Handle(std::string method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, std::move(h)); }

  // Runs the chain of the request's route (or the chain of unmatched requests) on c.
  void ServeHTTP(Context& c) const;

  // What the handlers bound (JSON nesting, page length, answer size) and the counts of what the
  // bounds refused, shared with the server that runs the engine.
  Limits limits;

 private:
  struct route {
    std::string method;
    std::string path;                   // as registered, with a leading slash
    std::vector<std::string> segments;  // ":name" for a parameter
    std::shared_ptr<const HandlersChain> chain;
  };
  const route* match(const Context& c, std::vector<std::pair<std::string, std::string>>& params) const;

  HandlersChain middleware_;
  std::shared_ptr<const HandlersChain> unmatched_ = std::make_shared<HandlersChain>();
  std::vector<route> routes_;
};

}  // namespace httpsvr
