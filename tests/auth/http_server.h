// A small HTTP/1.1 server on 127.0.0.1 for the authhttp tests: records every request and answers
// with the status (and optional delay or redirect) that the test chooses. Keep-alive supported.
#pragma once

// GCC's flow analysis reports null dereferences inside Asio's reactor once it is inlined into
// this test helper (false positives of the library headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plugintest {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string contentType;
  std::string contentLength;
  bool hasContentLength = false;
};

// Converts implicitly from an int, so a handler can simply return 503 to answer at once with that
// status and no redirect.
struct Reply {
  Reply(int s = 200, std::chrono::milliseconds d = std::chrono::milliseconds(0), std::string loc = {})
      : status(s), delay(d), location(std::move(loc)) {}
  int status;
  std::chrono::milliseconds delay;
  std::string location;
  std::string body = "ignored";
};

// One thread accepts connections, and each accepted one gets its own thread running serve(). These
// threads and the test meet in seen_, sockets_ and conns_, all guarded by mu_.
class HttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit HttpServer(Handler h) : handler_(std::move(h)), acceptor_(ioc_) {
    namespace asio = boost::asio;
    // Port 0 lets the system pick a free port; port_ is read back after the bind so that url() can
    // name it.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the socket listens and all members exist: the loop uses stop_, mu_ and
    // vectors that are declared after acceptThread_.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // The accept thread is joined first, so no connection can be added while the sockets are shut
  // down. The shutdown ends reads that block in serve(); a reply's delay is still waited out in
  // full.
  ~HttpServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // Wakes the blocking accept; the loop then sees stop_.
      boost::asio::ip::tcp::socket poke(ioc_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    acceptThread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      for (auto& s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      conns.swap(conns_);
    }
    // Joined without mu_, because a serve() thread may still need it to record a request, and a
    // join under the lock would then deadlock.
    for (auto& t : conns) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  int connections() const { return connections_.load(); }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      boost::system::error_code ec;
      auto sock = std::make_unique<boost::asio::ip::tcp::socket>(ioc_);
      acceptor_.accept(*sock, ec);
      // The destructor's wake-up connection leaves here, before it is counted.
      if (ec || stop_) return;
      ++connections_;
      std::lock_guard lk(mu_);
      // The socket lives on the heap and stays in sockets_ until the server is destroyed, so its
      // address holds when the vector grows.
      auto* raw = sock.get();
      sockets_.push_back(std::move(sock));
      conns_.emplace_back([this, raw] { serve(*raw); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& sock) {
    namespace http = boost::beast::http;
    // Kept across requests, since a read may take in bytes of the next one.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) break;
      SeenRequest s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      s.body = req.body();
      if (auto it = req.find(http::field::content_type); it != req.end()) s.contentType = std::string(it->value());
      if (auto it = req.find(http::field::content_length); it != req.end()) {
        s.hasContentLength = true;
        s.contentLength = std::string(it->value());
      }
      {
        // Recorded before the handler and the delay, so a test sees the request even if its client
        // gives up waiting.
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      Reply r = handler_(s);
      if (r.delay.count()) std::this_thread::sleep_for(r.delay);
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      if (!r.location.empty()) res.set(http::field::location, r.location);
      // 1xx, 204 and 304 answers carry no body.
      if (r.status >= 200 && r.status != 204 && r.status != 304) res.body() = r.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Called without mu_, possibly by several connection threads at once, so a handler must guard
  // state it shares.
  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> conns_;
};

}  // namespace plugintest
