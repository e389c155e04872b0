// Dispatch: field validation, and the acknowledgement packets acting on a client's in-flight
// map, with the answers read from a real loopback connection.
#include "broker/dispatch.h"

#include "broker/client.h"
#include "tests/net/loopback.h"
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>

namespace broker {
namespace {

using net::encode;
using net::Pair;
using namespace std::chrono_literals;

TEST(Dispatch, FieldsOfEachKindAndTheirValidation) {
  mqtt::SubscribePacket sub;
  sub.Topics = {"a/#", std::string("b\0c", 3), "d"};
  sub.Qoss = {0, 1, 2};
  EXPECT_EQ(extractPacketFields(sub), (std::vector<std::string_view>{"a/#", std::string_view("b\0c", 3), "d"}));
  EXPECT_FALSE(validatePacketFields(sub)) << "U+0000 in the second filter";

  mqtt::UnsubscribePacket unsub;
  unsub.Topics = {"x", "\xc0\x80"};  // the overlong form of U+0000
  EXPECT_FALSE(validatePacketFields(unsub));
  unsub.Topics = {"x", "y/+"};
  EXPECT_TRUE(validatePacketFields(unsub));

  EXPECT_TRUE(validatePacketFields(mqtt::PublishPacket("", "payload \xff is not checked")));
  EXPECT_TRUE(validatePacketFields(mqtt::PublishPacket("a/+/#", "")));
  EXPECT_FALSE(validatePacketFields(mqtt::PublishPacket(std::string("a\0", 2), "")));
  EXPECT_EQ(extractPacketFields(mqtt::PublishPacket("t", "")), std::vector<std::string_view>{"t"});

  mqtt::ConnectPacket conn;
  conn.ClientIdentifier = "\xff";  // not a field of the dispatch's check
  EXPECT_TRUE(extractPacketFields(conn).empty());
  EXPECT_TRUE(validatePacketFields(conn));
  EXPECT_TRUE(validatePacketFields(mqtt::PingreqPacket{}));
}

std::vector<std::string> lines;
std::mutex linesMu;
void sink(std::string_view line) {
  std::lock_guard lk(linesMu);
  lines.emplace_back(line);
}
int logged(const std::string& text) {
  std::lock_guard lk(linesMu);
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A client without a broker on a loopback connection.
struct ClientOnPair {
  ClientOnPair() {
    broker::info i;
    i.clientID = "acks";
    c = std::make_shared<client>(nullptr, pair.conn, i);
    c->init();
  }
  ~ClientOnPair() { c->Close(); }

  void dispatch(mqtt::ControlPacket p) {
    Message m{c, std::move(p)};
    ProcessMessage(m);
  }
  void addInflight(std::uint16_t id, InflightStatus st) {
    auto e = std::make_shared<inflightElem>();
    e->status = st;
    e->timestamp = 1;
    c->inflight.lock()->elems[id] = e;
  }
  std::shared_ptr<inflightElem> inflight(std::uint16_t id) {
    auto in = c->inflight.lockShared();
    auto it = in->elems.find(id);
    return it == in->elems.end() ? nullptr : it->second;
  }

  Pair pair;
  std::shared_ptr<client> c;
};

template <class P>
P ack(std::uint16_t id) {
  P p;
  p.MessageID = id;
  return p;
}

std::string bytesOf(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

class DispatchAcks : public testing::Test {
 protected:
  void SetUp() override { logger::SetSinkForTest(sink); }
  void TearDown() override { logger::SetSinkForTest(nullptr); }
};

TEST_F(DispatchAcks, PubackRemovesWhateverItsStatusAndLogsAnUnknownOne) {
  ClientOnPair t;
  t.addInflight(5, InflightPublish);
  t.addInflight(6, InflightPubrel);
  const int before = logged("重复的 PUBACK");
  t.dispatch(ack<mqtt::PubackPacket>(5));
  t.dispatch(ack<mqtt::PubackPacket>(6));
  EXPECT_EQ(t.inflight(5), nullptr);
  EXPECT_EQ(t.inflight(6), nullptr);
  EXPECT_EQ(logged("重复的 PUBACK"), before);
  t.dispatch(ack<mqtt::PubackPacket>(5));
  EXPECT_EQ(logged("重复的 PUBACK"), before + 1);
  EXPECT_EQ(t.pair.peerPacket(200ms), "") << "nothing is sent for a PUBACK";
}

TEST_F(DispatchAcks, PubrecAdvancesOnceAndIsAlwaysAnsweredWithPubrel) {
  ClientOnPair t;
  t.addInflight(0x0102, InflightPublish);
  t.dispatch(ack<mqtt::PubrecPacket>(0x0102));
  auto e = t.inflight(0x0102);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, InflightPubrel);
  EXPECT_GT(e->timestamp, 1600000000) << "now, in seconds";
  EXPECT_EQ(t.pair.peerPacket(), bytesOf({0x62, 0x02, 0x01, 0x02}));

  e->timestamp = 7;
  const int repeated = logged("重复的 PUBREC");
  t.dispatch(ack<mqtt::PubrecPacket>(0x0102));
  EXPECT_EQ(t.inflight(0x0102)->timestamp, 7) << "a repeated PUBREC leaves the element alone";
  EXPECT_EQ(logged("重复的 PUBREC"), repeated + 1);
  EXPECT_EQ(t.pair.peerPacket(), bytesOf({0x62, 0x02, 0x01, 0x02}));

  const int missing = logged("PUBREC MessageID 未找到");
  t.dispatch(ack<mqtt::PubrecPacket>(77));
  EXPECT_EQ(logged("PUBREC MessageID 未找到"), missing + 1);
  EXPECT_EQ(t.inflight(77), nullptr);
  EXPECT_EQ(t.pair.peerPacket(), bytesOf({0x62, 0x02, 0x00, 77}));
}

TEST_F(DispatchAcks, PubcompRemovesSilentlyAndPubrelIsAnsweredAlways) {
  ClientOnPair t;
  t.addInflight(9, InflightPubrel);
  const int lines0 = [] {
    std::lock_guard lk(linesMu);
    return static_cast<int>(lines.size());
  }();
  t.dispatch(ack<mqtt::PubcompPacket>(9));
  t.dispatch(ack<mqtt::PubcompPacket>(9));
  EXPECT_EQ(t.inflight(9), nullptr);
  {
    std::lock_guard lk(linesMu);
    EXPECT_EQ(static_cast<int>(lines.size()), lines0) << "an unknown PUBCOMP is not logged";
  }
  { t.c->awaitingRel.lock()->ids[300] = 1; }
  t.dispatch(ack<mqtt::PubrelPacket>(300));
  EXPECT_EQ(t.pair.peerPacket(), bytesOf({0x70, 0x02, 0x01, 0x2C}));
  { EXPECT_TRUE(t.c->awaitingRel.lockShared()->ids.empty()); }
  t.dispatch(ack<mqtt::PubrelPacket>(301));
  EXPECT_EQ(t.pair.peerPacket(), bytesOf({0x70, 0x02, 0x01, 0x2D}));
}

TEST_F(DispatchAcks, PingSecondConnectAndDisconnect) {
  ClientOnPair t;
  t.dispatch(mqtt::PingreqPacket{});
  EXPECT_EQ(t.pair.peerPacket(), bytesOf({0xD0, 0x00}));
  t.dispatch(mqtt::ConnectPacket{});
  EXPECT_FALSE(t.c->closed());
  EXPECT_EQ(t.pair.peerPacket(200ms), "") << "no CONNACK for a second CONNECT";
  t.dispatch(mqtt::DisconnectPacket{});
  EXPECT_TRUE(t.c->closed());
  EXPECT_EQ(t.c->WritePacket(mqtt::PingrespPacket{}).message(), "连接丢失");
}

TEST_F(DispatchAcks, MalformedFieldClosesFirstThenLogs) {
  ClientOnPair t;
  mqtt::SubscribePacket sub;
  sub.MessageID = 1;
  sub.Topics = {"ok", std::string("b\0", 2)};
  sub.Qoss = {0, 0};
  t.dispatch(sub);
  EXPECT_TRUE(t.c->closed());
  EXPECT_EQ(logged("由于数据包格式错误，客户端已断开连接"), 1);
  EXPECT_EQ(t.pair.drainPeer(), "") << "no SUBACK";
}

}  // namespace
}  // namespace broker
