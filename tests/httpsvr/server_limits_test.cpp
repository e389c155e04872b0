// The server's own bounds on a small engine of its own: requests on a connection kept for a
// while, and which connection gives way when every place is taken.
#include "httpsvr/router.h"
#include "httpsvr/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httpsvr {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A server on a free loopback port, living as long as the object. Sockets from connect use its io,
// so they must be destroyed before it; the tests declare them after the server, which ensures
// that.
struct SmallServer {
  explicit SmallServer(Limits limits) {
    auto eng = std::make_shared<Engine>();
    eng->limits = std::move(limits);
    eng->GET("hello", [](Context& c) { c.Data(200, "text/plain", "hi"); });
    // Answers once released (or after five seconds): a request being served.
    eng->GET("slow", [gate = gate](Context& c) {
      // Once release is set, this returns at once for each waiting and later request. The time
      // limit keeps a failed test from hanging.
      gate->wait_for(5s);
      c.Data(200, "text/plain", "late");
    });
    server = std::make_unique<Server>(eng, 4);
    // Port "0" lets the system pick a free one, which Listen returns. On failure port stays 0 and
    // the expectation above has already marked the test as failed.
    auto p = server->Listen("0");
    EXPECT_TRUE(p) << p.error().message();
    port = p ? *p : 0;
    server->Start();
  }
  ~SmallServer() { server->Stop(); }

  std::unique_ptr<tcp::socket> connect() {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }

  // Binding the local end first makes the server see this address as the peer, so one machine can
  // play several clients. Port 0 leaves the local port to the system.
  std::unique_ptr<tcp::socket> connectFrom(const char* local) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind({asio::ip::make_address(local), 0});
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }

  std::promise<void> release;
  // Initialised from release, so it must be declared after it. The slow handler holds its own
  // share of the pointer.
  std::shared_ptr<std::shared_future<void>> gate = std::make_shared<std::shared_future<void>>(release.get_future());
  asio::io_context io;
  std::unique_ptr<Server> server;
  // What the process's counters gained since this server was made.
  std::uint64_t counted(const char* key) const {
    // The counters belong to the whole process and carry over from earlier tests, hence the
    // difference.
    return HttpRefusals().ToJSON()[key].get<std::uint64_t>() - before[key].get<std::uint64_t>();
  }
  // Member initialisers run before the constructor's body, so this is taken before the server
  // accepts anything.
  const nlohmann::json before = HttpRefusals().ToJSON();
  unsigned short port = 0;
};

const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// What arrives within wait (until the peer closes or wait passes).
std::string readFor(tcp::socket& s, std::chrono::milliseconds wait, std::size_t enough = SIZE_MAX) {
  // With enough at 1 this returns after the first bytes, perhaps only part of an answer; tests
  // then call it again to drain the rest. By default it reads until the peer closes or the time is
  // up.
  std::string out;
  auto end = std::chrono::steady_clock::now() + wait;
  while (out.size() < enough) {
    // Worked out again on each round, so several reads share one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // An orderly end and a reset both become the marker. A result of exactly "<closed>" therefore
    // means the connection ended without a single byte of answer.
    if (ec || n == 0) {
      out += "<closed>";
      break;
    }
    out.append(buf, n);
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerLimits, LaterRequestsHaveTheirOwnHeaderTime) {
  Limits l;
  // The header time is far shorter than the idle time, so the pause of 1.5 s below outlasts the
  // first but not the second.
  l.headerTimeout = 1s;
  l.idleTimeout = 10s;
  SmallServer srv(l);
  auto s = srv.connect();
  asio::write(*s, asio::buffer(hello));
  EXPECT_EQ(count(readFor(*s, 2s, 1), "HTTP/1.1 200"), 1u);
  // Takes what is left of the first answer, so that only new answers are counted later.
  readFor(*s, 200ms);
  // Past the header time of the accept: a request and the start of the next in one write, the
  // rest of the next a moment later; both are answered.
  std::this_thread::sleep_for(1500ms);
  asio::write(*s, asio::buffer(hello + "GET /hello HTTP/1.1\r\n"));
  std::this_thread::sleep_for(300ms);
  asio::write(*s, asio::buffer(std::string("Host: x\r\n\r\n")));
  std::string got;
  // An answer may arrive in pieces, so the text is collected over at most 20 rounds of 250 ms,
  // about five seconds.
  for (int i = 0; i < 20 && count(got, "HTTP/1.1 200") < 2; ++i) got += readFor(*s, 250ms);
  EXPECT_EQ(count(got, "HTTP/1.1 200"), 2u) << got;
  EXPECT_EQ(got.find("<closed>"), std::string::npos);
}

TEST(ServerLimits, TheLongestIdleGivesWay) {
  Limits l;
  l.maxConnections = 3;
  SmallServer srv(l);
  // Three connections, each served once; the first has been idle longest.
  std::vector<std::unique_ptr<tcp::socket>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(srv.connect());
    asio::write(*conns.back(), asio::buffer(hello));
    ASSERT_NE(readFor(*conns.back(), 2s, 1).find("HTTP/1.1 200"), std::string::npos);
    // Drains the answer; otherwise its remaining bytes would precede the marker in the exact
    // comparison with "<closed>" below. The pause after it sets the idle times apart.
    readFor(*conns.back(), 100ms);
    std::this_thread::sleep_for(50ms);
  }
  auto fourth = srv.connect();
  asio::write(*fourth, asio::buffer(hello));
  EXPECT_NE(readFor(*fourth, 2s, 1).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(readFor(*conns[0], 2s), "<closed>");
  // The others are still served.
  for (int i = 1; i < 3; ++i) {
    asio::write(*conns[i], asio::buffer(hello));
    EXPECT_NE(readFor(*conns[i], 2s, 1).find("HTTP/1.1 200"), std::string::npos) << i;
  }
  EXPECT_EQ(srv.counted("connectionsEvicted"), 1u);
  EXPECT_EQ(srv.counted("connectionsRefused"), 0u);
}

TEST(ServerLimits, TheOldestIncompleteRequestGivesWay) {
  Limits l;
  l.maxConnections = 2;
  SmallServer srv(l);
  auto a = srv.connect();
  asio::write(*a, asio::buffer(std::string("GET /hello HTTP/1.1\r\n")));
  // Gives the two unfinished requests clearly different ages, so which one is older isn't left to
  // chance.
  std::this_thread::sleep_for(100ms);
  auto b = srv.connect();
  asio::write(*b, asio::buffer(std::string("GET /hello HTTP/1.1\r\n")));
  std::this_thread::sleep_for(100ms);
  // Both in the middle of their headers: the newcomer takes the place of the older one.
  auto c = srv.connect();
  asio::write(*c, asio::buffer(hello));
  EXPECT_NE(readFor(*c, 2s, 1).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(readFor(*a, 2s), "<closed>");
  // Completing the younger request shows that it kept both its place and the header line it had
  // already sent.
  asio::write(*b, asio::buffer(std::string("Host: x\r\n\r\n")));
  EXPECT_NE(readFor(*b, 2s, 1).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(srv.counted("incompleteEvicted"), 1u);
  EXPECT_EQ(srv.counted("connectionsRefused"), 0u);
}

TEST(ServerLimits, ConnectionsBeingServedDoNotGiveWay) {
  Limits l;
  l.maxConnections = 2;
  SmallServer srv(l);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  auto a = srv.connect();
  auto b = srv.connect();
  asio::write(*a, asio::buffer(slow));
  asio::write(*b, asio::buffer(slow));
  // Time for both requests to reach the handler; before that they would count as incomplete and
  // could be evicted.
  std::this_thread::sleep_for(200ms);
  auto c = srv.connect();
  std::string refused = readFor(*c, 2s);
  // The newcomer sent no request: the refusal comes on connecting alone. rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find(R"({"code":503,"msg":"连接过多","data":null})"), std::string::npos) << refused;
  EXPECT_EQ(srv.counted("connectionsRefused"), 1u);
  srv.release.set_value();
  EXPECT_NE(readFor(*a, 2s, 1).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(readFor(*b, 2s, 1).find("HTTP/1.1 200"), std::string::npos);
}

TEST(ServerLimits, AnAddressGivesWayToItself) {
  Limits l;
  l.maxConnections = 10;
  l.maxConnectionsPerAddress = 2;
  SmallServer srv(l);
  // Oldest connection of all and silent until the end, yet it must survive: the place is taken
  // from the address that went over its own limit of 2, while the total of 10 is never reached.
  auto other = srv.connectFrom("127.0.0.1");
  std::vector<std::unique_ptr<tcp::socket>> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(srv.connectFrom("127.0.0.2"));
    asio::write(*mine.back(), asio::buffer(std::string("GET /hello HTTP/1.1\r\n")));
    std::this_thread::sleep_for(100ms);
  }
  // The third of 127.0.0.2 took the place of its first; the others are untouched.
  EXPECT_EQ(readFor(*mine[0], 2s), "<closed>");
  for (int i = 1; i < 3; ++i) {
    asio::write(*mine[i], asio::buffer(std::string("Host: x\r\n\r\n")));
    EXPECT_NE(readFor(*mine[i], 2s, 1).find("HTTP/1.1 200"), std::string::npos) << i;
  }
  asio::write(*other, asio::buffer(hello));
  EXPECT_NE(readFor(*other, 2s, 1).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(srv.counted("addressEvicted"), 1u);
  EXPECT_EQ(srv.counted("connectionsEvicted"), 0u);
}

}  // namespace
}  // namespace httpsvr
