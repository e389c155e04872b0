// A small blocking HTTP/1.1 client (Beast) for the outside authentication service: one time-out
// for each whole exchange (connecting, sending, the answer and its body), idle connections kept
// for reuse, redirects followed. Safe to call from many threads at once; each call holds one
// connection of its own while it runs.
#pragma once

#include "plugin/auth/authhttp/url.h"
#include "util/error.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace authhttp {

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request (a body only when contentType is set) and reads the answer to its end.
  // Returns the final status code, or the error of the exchange in the form
  // `Post "<url>": <reason>`.
  util::Result<int> Do(const std::string& method, const URL& url, const std::string& contentType,
                       const std::string& body);

 private:
  struct Conn;
  struct Answer {
    int status = 0;
    std::string location;
  };
  util::Result<Answer> roundTrip(const std::string& method, const URL& url, const std::string& contentType,
                                 const std::string& body, std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<Conn> c);

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

}  // namespace authhttp
