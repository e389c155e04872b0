// The TCP connection over real loopback sockets: reading packets cut anywhere, the size limit,
// deadlines, ordered and coalesced writes, flushing on close and the QoS 0 drop.
#include "net/connection.h"
#include "net/park_set.h"
#include "net/tcp.h"
#include "net/websocket.h"

#include "tests/net/loopback.h"
#include "mqtt/codec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Connection, PacketsCutAnywhereAreReadWhole) {
  mqtt::PublishPacket pub("a/b", std::string(3000, 'x'), 1, false, 9);
  const std::string bytes = encode(mqtt::ConnectPacket{}) + encode(pub) + encode(mqtt::PingreqPacket{});
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{13}, std::size_t{2049}, bytes.size() - 1}) {
    Pair p;
    std::thread writer([&] {
      asio::write(p.peer, asio::buffer(bytes.data(), cut));
      std::this_thread::sleep_for(20ms);
      asio::write(p.peer, asio::buffer(bytes.data() + cut, bytes.size() - cut));
    });
    auto got = p.read(3);
    writer.join();
    ASSERT_EQ(got.packets.size(), 3u) << "cut " << cut << ": " << got.error;
    EXPECT_EQ(mqtt::TypeOf(got.packets[0]), mqtt::MessageType::Connect);
    const auto& rp = std::get<mqtt::PublishPacket>(got.packets[1]);
    EXPECT_EQ(rp.TopicName(), "a/b");
    EXPECT_EQ(rp.Payload().size(), 3000u);
    EXPECT_EQ(rp.MessageID, 9);
    EXPECT_EQ(mqtt::TypeOf(got.packets[2]), mqtt::MessageType::Pingreq);
  }
}

TEST(Connection, PacketAboveTheLimitIsAnErrorBeforeItsBodyArrives) {
  Pair p(ConnLimits{.maxPacketSize = 100, .maxQueueBytes = 1 << 20});
  // Only the fixed header of a 1,000,000-byte PUBLISH is sent.
  const unsigned char head[] = {0x30, 0xC0, 0x84, 0x3D};
  asio::write(p.peer, asio::buffer(head));
  auto got = p.read(1);
  EXPECT_TRUE(got.packets.empty());
  EXPECT_FALSE(got.error.empty());
  EXPECT_NE(got.error, "EOF");
}

TEST(Connection, EndOfStreamIsEOF) {
  Pair p;
  asio::write(p.peer, asio::buffer(encode(mqtt::PingreqPacket{})));
  p.peer.shutdown(tcp::socket::shutdown_send);
  auto got = p.read(2);
  EXPECT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.error, "EOF");
}

TEST(Connection, ReadDeadlineClosesWithTimeoutAndIsRenewable) {
  Pair p;
  p.setDeadline(150ms);
  auto start = std::chrono::steady_clock::now();
  auto got = p.read(1);
  EXPECT_EQ(got.error, "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_TRUE(p.conn->closing());

  // A cleared deadline never fires; a later one replaces an earlier one.
  Pair q;
  q.setDeadline(100ms);
  q.setDeadline({});
  q.setDeadline(400ms);
  std::thread writer([&] {
    std::this_thread::sleep_for(250ms);  // after the first deadline, before the last one
    asio::write(q.peer, asio::buffer(encode(mqtt::PingreqPacket{})));
  });
  got = q.read(1);
  writer.join();
  EXPECT_EQ(got.packets.size(), 1u) << got.error;
}

// Many connections of one I/O context share its deadline wheel: each passes its deadline (never
// before it, in the order of the deadlines), and one whose deadline keeps being renewed by
// traffic, or was cleared, stays open meanwhile.
TEST(Connection, DeadlinesOfManyConnectionsOnOneContextPassInOrder) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io{1};
  auto guard = asio::make_work_guard(io);
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  constexpr int kTimed = 12;
  std::vector<tcp::socket> peers;
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < kTimed + 2; ++i) {
    peers.emplace_back(io);
    peers.back().connect(acc.local_endpoint());
    Socket s(io.get_executor());
    acc.accept(s);
    conns.push_back(NewTcpConnection(std::move(s), {}));
  }
  struct Outcome {
    std::string error;
    Clock::duration after{};
    int packets = 0;
  };
  std::vector<std::promise<Outcome>> done(conns.size());
  const Clock::time_point start = Clock::now();
  // Deadlines in reverse order of the connections: 60 ms apart, from 120 ms up. Connection
  // kTimed renews a 400 ms deadline with every packet; kTimed + 1 has its deadline cleared.
  auto deadlineOf = [](int i) { return std::chrono::milliseconds(120 + 60 * (kTimed - 1 - i)); };
  for (int i = 0; i < static_cast<int>(conns.size()); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          Connection& c = *conns[i];
          if (i < kTimed) c.SetReadDeadline(deadlineOf(i));
          else c.SetReadDeadline(400ms);
          if (i == kTimed + 1) c.SetReadDeadline({});
          Outcome o;
          for (;;) {
            mqtt::ControlPacket p;
            util::Error err;
            auto st = c.NextPacket(p, err);
            if (st == Connection::ReadStatus::Packet) {
              ++o.packets;
              if (i == kTimed) c.SetReadDeadline(400ms);
              continue;
            }
            if (st == Connection::ReadStatus::NeedMore) err = co_await c.Fill();
            if (err) {
              o.error = err.message();
              break;
            }
          }
          o.after = Clock::now() - start;
          done[i].set_value(o);
        },
        asio::detached);
  }
  std::thread runner([&] { io.run(); });
  // Keep connection kTimed busy past every other deadline, and write once to kTimed + 1 late.
  const std::string ping = encode(mqtt::PingreqPacket{});
  for (int k = 0; k < 20; ++k) {
    asio::write(peers[kTimed], asio::buffer(ping));
    std::this_thread::sleep_for(50ms);
  }
  asio::write(peers[kTimed + 1], asio::buffer(ping));
  std::vector<Outcome> got;
  for (int i = 0; i < kTimed; ++i) {
    auto f = done[i].get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << i;
    got.push_back(f.get());
    EXPECT_EQ(got[i].error, "i/o timeout") << i;
    EXPECT_GE(got[i].after, deadlineOf(i)) << i;
    if (i > 0) {
      EXPECT_LE(got[i].after, got[i - 1].after) << i;  // a later deadline passes later
    }
  }
  // The renewed one has seen every ping and is still open.
  auto renewed = done[kTimed].get_future();
  auto cleared = done[kTimed + 1].get_future();
  EXPECT_EQ(renewed.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(cleared.wait_for(0s), std::future_status::timeout);
  // Silence now lets the renewed deadline pass; closing the other ends its read.
  ASSERT_EQ(renewed.wait_for(10s), std::future_status::ready);
  Outcome r = renewed.get();
  EXPECT_EQ(r.error, "i/o timeout");
  EXPECT_EQ(r.packets, 20);
  conns[kTimed + 1]->Close();
  ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready);
  Outcome c = cleared.get();
  EXPECT_EQ(c.packets, 1);
  EXPECT_NE(c.error, "i/o timeout");
  guard.reset();
  io.stop();
  runner.join();
}

TEST(Connection, WritesFromManyThreadsNeverInterleaveAndKeepEachThreadsOrder) {
  Pair p;
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Alternate small packets (copied into the gathered buffer) and large shared bodies.
        std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":";
        payload.resize(i % 2 ? 2000 : 10, '.');
        auto body = std::make_shared<const mqtt::PublishBody>("t/" + std::to_string(t), payload);
        ASSERT_EQ(p.conn->SendPublish(body, mqtt::MakePublishHeader(*body, 1, false, false, 1 + i).value(), false),
                  Connection::SendResult::Queued);
      }
    });
  }
  for (auto& t : ts) t.join();
  p.conn->Close();  // flushes first
  std::string all = p.drainPeer();
  std::vector<int> next(kThreads, 0);
  std::size_t off = 0, count = 0;
  while (off < all.size()) {
    auto r = mqtt::Decode({reinterpret_cast<const std::uint8_t*>(all.data()) + off, all.size() - off});
    ASSERT_EQ(r.status, mqtt::DecodeResult::Status::Packet) << "at " << off << ": " << r.error;
    const auto& pub = std::get<mqtt::PublishPacket>(r.packet);
    int t = pub.TopicName().back() - '0';
    std::string expect = std::to_string(t) + ":" + std::to_string(next[t]) + ":";
    ASSERT_EQ(pub.Payload().substr(0, expect.size()), expect);
    EXPECT_EQ(pub.MessageID, 1 + next[t]);
    ++next[t];
    off += r.consumed;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Connection, WritesOfEverySizeAroundTheGatheredBuffersArriveWholeAndInOrder) {
  Pair p;
  // Sizes on both sides of the first gathered buffer, of the copy limit and of a whole gathered
  // buffer, then enough small ones to fill several buffers, with shared bodies between them.
  std::vector<std::size_t> sizes = {1, 999, 1000, 1001, 1, 4095, 4096, 4097, 65535, 65536, 65537, 70000};
  for (int i = 0; i < 3000; ++i) sizes.push_back(1 + static_cast<std::size_t>(i * 37 % 700));
  std::string expect;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], static_cast<char>('a' + i % 26));
    expect += bytes;
    ASSERT_EQ(p.conn->Send(bytes), Connection::SendResult::Queued);
    if (i % 50 == 0) {
      auto body = std::make_shared<const mqtt::PublishBody>("big", std::string(600 + i, 'B'));
      const auto hdr = mqtt::MakePublishHeader(*body, 0, false, false, 0).value();
      expect.append(reinterpret_cast<const char*>(hdr.head), hdr.headLen);
      expect += body->TopicName;
      expect += body->Payload;
      ASSERT_EQ(p.conn->SendPublish(body, hdr, false), Connection::SendResult::Queued);
    }
  }
  p.conn->Close();  // flushes first
  const std::string all = p.drainPeer();
  ASSERT_EQ(all.size(), expect.size());
  EXPECT_TRUE(all == expect);
}

TEST(Connection, CloseWritesWhatIsQueuedThenEnds) {
  Pair p;
  std::string big(3 << 20, 'z');
  EXPECT_EQ(p.conn->Send(big), Connection::SendResult::Queued);
  p.conn->Close();
  EXPECT_EQ(p.conn->Send("late"), Connection::SendResult::Closed);
  EXPECT_EQ(p.drainPeer(), big);
}

TEST(Connection, QosZeroPublishIsDroppedWhileTheQueueIsOverItsLimit) {
  Pair p(ConnLimits{.maxPacketSize = 1 << 20, .maxQueueBytes = 64 * 1024});
  auto body = std::make_shared<const mqtt::PublishBody>("t", std::string(1000, 'q'));
  auto hdr = mqtt::MakePublishHeader(*body, 0, false, false, 0).value();
  EXPECT_EQ(p.conn->SendPublish(body, hdr, true), Connection::SendResult::Queued);
  // The peer reads nothing: 32 MiB cannot all sit in the socket buffers.
  EXPECT_EQ(p.conn->Send(std::string(32 << 20, 'b')), Connection::SendResult::Queued);
  bool dropped = false;
  for (int i = 0; i < 500 && !dropped; ++i) {
    dropped = p.conn->SendPublish(body, hdr, true) == Connection::SendResult::Dropped;
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped);
  EXPECT_GT(p.conn->QueuedBytes(), 64u * 1024);
  // Other packets and QoS 1 deliveries are still queued.
  EXPECT_EQ(p.conn->Send(encode(mqtt::PingrespPacket{})), Connection::SendResult::Queued);
  auto hdr1 = mqtt::MakePublishHeader(*body, 1, false, false, 3).value();
  EXPECT_EQ(p.conn->SendPublish(body, hdr1, false), Connection::SendResult::Queued);
}

// LocalAddr, asked on the connection's executor as it must be.
std::string localAddr(Pair& p) {
  return p.on<std::string>([&p]() -> asio::awaitable<std::string> { co_return p.conn->LocalAddr(); });
}

// Reads as the client read loop does on plain TCP: what is there at once, then a readiness wait
// that holds no coroutine. Finishes after n packets or at the first read error.

struct IdleReader : std::enable_shared_from_this<IdleReader> {
  struct Result {
    int packets = 0;
    std::string error;
  };
  IdleReader(std::shared_ptr<Connection> c, int n) : conn(std::move(c)), want(n) {}

  static std::shared_ptr<IdleReader> start(std::shared_ptr<Connection> c, int n) {
    auto r = std::make_shared<IdleReader>(std::move(c), n);
    asio::post(r->conn->executor(), [r] { r->pump(); });
    return r;
  }
  static void readable(std::shared_ptr<void> arg) { std::static_pointer_cast<IdleReader>(arg)->pump(); }

  void pump() {
    for (;;) {
      mqtt::ControlPacket p;
      util::Error err;
      auto st = conn->NextPacket(p, err);
      if (st == Connection::ReadStatus::Packet) {
        if (++got.packets == want) return finish();
        continue;
      }
      if (st == Connection::ReadStatus::NeedMore) {
        bool wouldBlock = false;
        err = conn->TryFill(wouldBlock);
        if (!err && wouldBlock) {
          conn->AsyncWaitReadable(&IdleReader::readable, shared_from_this());
          return;
        }
        if (!err) continue;
      }
      got.error = err.message();
      return finish();
    }
  }
  void finish() { done.set_value(got); }

  Result wait(std::chrono::seconds limit = 10s) {
    auto f = done.get_future();
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("reader timed out");
    return f.get();
  }

  std::shared_ptr<Connection> conn;
  int want;
  Result got;
  std::promise<Result> done;
};

// The number of parked connections on an I/O context, once it equals want (or after 3 s).
std::size_t parkedOnceItIs(asio::io_context& io, std::size_t want) {
  std::size_t n = 0;
  for (int i = 0; i < 300; ++i) {
    std::promise<std::size_t> pr;
    asio::post(io, [&] { pr.set_value(ParkedConnections(io.get_executor())); });
    n = pr.get_future().get();
    if (n == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return n;
}

TEST(Connection, AnIdleConnectionIsParkedAndWokenByBytesWritesCloseAndDeadline) {
  const std::string ping = encode(mqtt::PingreqPacket{});
  {
    // A new connection parks when its first wait has lasted a moment. Writing to it brings it back to the reactor,
    // and having been written to soon after, it stays there; reads go on as before. After a
    // wait of a second or more it parks again.
    Pair p;
    auto r = IdleReader::start(p.conn, 3);
    ASSERT_EQ(parkedOnceItIs(p.io, 1), 1u);
    ASSERT_EQ(p.conn->Send(encode(mqtt::PingrespPacket{})), Connection::SendResult::Queued);
    EXPECT_EQ(p.peerPacket(), encode(mqtt::PingrespPacket{}));
    EXPECT_EQ(parkedOnceItIs(p.io, 0), 0u);
    asio::write(p.peer, asio::buffer(ping));
    std::this_thread::sleep_for(1100ms);
    asio::write(p.peer, asio::buffer(ping));
    EXPECT_EQ(parkedOnceItIs(p.io, 1), 1u);
    asio::write(p.peer, asio::buffer(ping));
    auto got = r->wait();
    EXPECT_EQ(got.packets, 3);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(parkedOnceItIs(p.io, 0), 0u);
  }
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;
    const char* error;
  };
  const Case cases[] = {
      {"peer closes", [](Pair& p) { p.peer.shutdown(tcp::socket::shutdown_send); }, "EOF"},
      {"closed here", [](Pair& p) { p.conn->Close(); }, "use of closed network connection"},
      {"deadline passes", [](Pair& p) { p.setDeadline(100ms); }, "i/o timeout"},
  };
  for (const Case& c : cases) {
    Pair p;
    auto r = IdleReader::start(p.conn, 1);
    ASSERT_EQ(parkedOnceItIs(p.io, 1), 1u) << c.name;
    c.act(p);
    auto got = r->wait();
    EXPECT_EQ(got.packets, 0) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(parkedOnceItIs(p.io, 0), 0u) << c.name;
    EXPECT_EQ(localAddr(p).empty(), std::string(c.error) != "EOF") << c.name;
  }
}

TEST(Connection, AConnectionWrittenToSoonAfterParkingStaysInTheReactorHoweverLongItsReadWait) {
  // A subscriber that only receives: its read wait never ends. Written to once after a long
  // quiet time, it parks again; written to again soon after, it stays in the reactor rather
  // than leaving and coming back with every write.
  Pair p;
  auto r = IdleReader::start(p.conn, 1);
  ASSERT_EQ(parkedOnceItIs(p.io, 1), 1u);
  std::this_thread::sleep_for(1100ms);
  const std::string resp = encode(mqtt::PingrespPacket{});
  ASSERT_EQ(p.conn->Send(resp), Connection::SendResult::Queued);
  EXPECT_EQ(p.peerPacket(), resp);
  ASSERT_EQ(parkedOnceItIs(p.io, 1), 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(p.conn->Send(resp), Connection::SendResult::Queued);
    EXPECT_EQ(p.peerPacket(), resp);
    std::this_thread::sleep_for(200ms);
    std::promise<std::size_t> parked;
    asio::post(p.io, [&] { parked.set_value(ParkedConnections(p.io.get_executor())); });
    EXPECT_EQ(parked.get_future().get(), 0u) << "after write " << i;
  }
  asio::write(p.peer, asio::buffer(encode(mqtt::PingreqPacket{})));
  EXPECT_EQ(r->wait().packets, 1);
}

TEST(Connection, ManyParkedConnectionsWakeTogether) {
  // More connections than one batch of readiness events, all readable at once.
  constexpr int kConns = 600;
  asio::io_context io{1};
  auto guard = asio::make_work_guard(io);
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<tcp::socket> peers;
  std::vector<std::shared_ptr<IdleReader>> readers;
  for (int i = 0; i < kConns; ++i) {
    peers.emplace_back(io);
    peers.back().connect(acc.local_endpoint());
    Socket s(io.get_executor());
    acc.accept(s);
    readers.push_back(IdleReader::start(NewTcpConnection(std::move(s), {}), 2));
  }
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(parkedOnceItIs(io, kConns), static_cast<std::size_t>(kConns));
  // Two packets in two writes: the second arrives while many are being woken.
  const std::string ping = encode(mqtt::PingreqPacket{});
  for (auto& s : peers) asio::write(s, asio::buffer(ping));
  for (auto& s : peers) asio::write(s, asio::buffer(ping));
  int complete = 0;
  for (auto& r : readers) {
    auto got = r->wait();
    complete += got.packets == 2 && got.error.empty();
  }
  EXPECT_EQ(complete, kConns);
  for (auto& r : readers) r->conn->Close();
  readers.clear();
  guard.reset();
  io.stop();
  runner.join();
}

TEST(Connection, AddressesAreHostAndPort) {
  Pair p;
  EXPECT_EQ(p.conn->RemoteAddr(), "127.0.0.1:" + std::to_string(p.peer.local_endpoint().port()));
  EXPECT_EQ(localAddr(p), "127.0.0.1:" + std::to_string(p.peer.remote_endpoint().port()));
  EXPECT_EQ(p.conn->KindName(), "tcp");
}

TEST(WebSocketEndpoint, PathAndSubprotocolRules) {
  struct Case {
    const char* endpoint;
    const char* target;
    bool match;
  } cases[] = {
      {"/mqtt", "/mqtt", true},   {"/mqtt", "/mqtt?x=1", true}, {"/mqtt", "/mqtt/", false},
      {"/mqtt", "/mqttx", false}, {"/mqtt", "/", false},        {"/ws/", "/ws/", true},
      {"/ws/", "/ws/a/b", true},  {"/ws/", "/ws", false},       {"/", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wsPathMatches(c.endpoint, c.target), c.match) << c.endpoint << " " << c.target;

  EXPECT_EQ(wsSubprotocols(""), std::vector<std::string>{});
  EXPECT_EQ(wsSubprotocols("mqtt"), std::vector<std::string>{"mqtt"});
  EXPECT_EQ(wsSubprotocols(" mqtt , mqttv3.1 "), (std::vector<std::string>{"mqtt", "mqttv3.1"}));
  EXPECT_EQ(wsSubprotocols("mqtt,,"), std::vector<std::string>{"mqtt"});
}

}  // namespace
}  // namespace net
