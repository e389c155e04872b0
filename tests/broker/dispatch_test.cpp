// Dispatch: field validation, and the acknowledgement packets acting on a client's in-flight
// map, with the answers read from a real loopback connection.
#include "broker/dispatch.h"

#include "broker/client.h"
#include "tests/net/loopback.h"
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace broker {
namespace {

using net::encode;
using net::Pair;
using namespace std::chrono_literals;

// Both functions are checked on the same packets: the extracted fields are views into the packet's
// strings, and one bad field fails the whole packet.
TEST(Dispatch, FieldsOfEachKindAndTheirValidation) {
  mqtt::SubscribePacket sub;
  sub.Topics = {"a/#", std::string("b\0c", 3), "d"};
  sub.Qoss = {0, 1, 2};
  // The explicit length 3 is needed on both sides: built from the bare literal, the string would
  // stop at the NUL and hold only "b".
  EXPECT_EQ(extractPacketFields(sub), (std::vector<std::string_view>{"a/#", std::string_view("b\0c", 3), "d"}));
  EXPECT_FALSE(validatePacketFields(sub)) << "U+0000 in the second filter";

  mqtt::UnsubscribePacket unsub;
  unsub.Topics = {"x", "\xc0\x80"};  // the overlong form of U+0000
  EXPECT_FALSE(validatePacketFields(unsub));
  unsub.Topics = {"x", "y/+"};
  EXPECT_TRUE(validatePacketFields(unsub));

  // Only the topic counts as a field here. An empty topic and one with wildcards both pass, so
  // this check is about characters and not about where a topic may be used.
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

// Shared by the tests below and never cleared, so a test must compare with an earlier size or
// search for a text of its own.
std::vector<std::string> lines;
std::mutex linesMu;
void sink(std::string_view line) {
  std::lock_guard lk(linesMu);
  lines.emplace_back(line);
}
// Counts lines, not occurrences, over everything captured so far: a line holding the text twice
// adds 1.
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

  // Runs ProcessMessage on the test's own thread, so the client's state can be checked on return;
  // only the answer has to be waited for at the peer.
  void dispatch(mqtt::ControlPacket p) {
    Message m{c, std::move(p)};
    ProcessMessage(m);
  }
  // Places an element under a chosen identifier and status. Timestamp 1 is a marker that no
  // current time equals, which lets the table tell a renewed element from an untouched one. A
  // failed ASSERT leaves only this helper, not the calling test.
  void addInflight(std::uint16_t id, InflightStatus st) {
    inflightElem e;
    e.status = st;
    e.timestamp = 1;
    e.packet = mqtt::PublishPacket("t", "x", 2, false, id);
    ASSERT_NE(c->inflight.lock()->restore(std::move(e)), nullptr);
  }
  // Returns a copy made while box holds the lock, so no pointer into the map is used after the
  // lock is released.
  std::optional<inflightElem> inflight(std::uint16_t id) {
    auto box = c->inflight.lock();
    const inflightElem* e = box->find(id);
    return e ? std::optional<inflightElem>(*e) : std::nullopt;
  }

  // Must stay declared before c: members are destroyed in reverse order, so the client goes first
  // and its connection's pair after it.
  Pair pair;
  std::shared_ptr<client> c;
};

template <class P>
P ack(std::uint16_t id) {
  P p;
  p.MessageID = id;
  return p;
}

// Takes unsigned char because values such as 0xD0 would be a narrowing error in a list of signed
// char.
std::string bytesOf(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

class DispatchAcks : public testing::Test {
 protected:
  void SetUp() override { logger::SetSinkForTest(sink); }
  void TearDown() override { logger::SetSinkForTest(nullptr); }
};

// One acknowledgement on a fresh client: the element in flight before (if any), the packet,
// then what is left in flight, what is answered and what is logged.
struct AckCase {
  const char* name;
  std::optional<InflightStatus> before;  // element 0x0102 in flight before, and its status
  bool awaiting;                         // identifier 0x0102 awaits a PUBREL before
  mqtt::ControlPacket packet;            // for identifier 0x0102
  std::optional<InflightStatus> after;   // element 0x0102 in flight after
  bool timestampRenewed;                 // the element's timestamp set to now
  std::string reply;                     // bytes answered; "" none
  const char* log;                       // the Error line written, or nullptr: none at all
};

TEST_F(DispatchAcks, Table) {
  // 0x62 is packet type 6 with flag bits 0010, 0x02 the remaining length, then the identifier,
  // high byte first. Its two bytes differ, so a swapped order would show.
  const std::string pubrel = bytesOf({0x62, 0x02, 0x01, 0x02});
  const std::string pubcomp = bytesOf({0x70, 0x02, 0x01, 0x02});
  // An unknown PUBREC or PUBREL is still answered, as well as logged, while an unknown PUBACK is
  // only logged and an unknown PUBCOMP passes silently.
  const AckCase cases[] = {
      {"PUBACK of a delivery", InflightPublish, false, ack<mqtt::PubackPacket>(0x0102), std::nullopt, false, "",
       nullptr},
      {"PUBACK whatever the status", InflightPubrel, false, ack<mqtt::PubackPacket>(0x0102), std::nullopt, false, "",
       nullptr},
      {"PUBACK unknown", std::nullopt, false, ack<mqtt::PubackPacket>(0x0102), std::nullopt, false, "",
       "重复的 PUBACK"},
      {"PUBREC advances", InflightPublish, false, ack<mqtt::PubrecPacket>(0x0102), InflightPubrel, true, pubrel,
       nullptr},
      {"PUBREC repeated", InflightPubrel, false, ack<mqtt::PubrecPacket>(0x0102), InflightPubrel, false, pubrel,
       "重复的 PUBREC"},
      {"PUBREC unknown", std::nullopt, false, ack<mqtt::PubrecPacket>(0x0102), std::nullopt, false, pubrel,
       "PUBREC MessageID 未找到"},
      {"PUBCOMP", InflightPubrel, false, ack<mqtt::PubcompPacket>(0x0102), std::nullopt, false, "", nullptr},
      {"PUBCOMP unknown", std::nullopt, false, ack<mqtt::PubcompPacket>(0x0102), std::nullopt, false, "", nullptr},
      {"PUBREL releases", std::nullopt, true, ack<mqtt::PubrelPacket>(0x0102), std::nullopt, false, pubcomp, nullptr},
      {"PUBREL unknown", std::nullopt, false, ack<mqtt::PubrelPacket>(0x0102), std::nullopt, false, pubcomp,
       "找不到PUBREL messageID"},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOnPair t;
    if (c.before) t.addInflight(0x0102, *c.before);
    if (c.awaiting) t.c->awaitingRel.lock()->ids[0x0102] = 1;
    // Taken after the setup, so lines logged by it do not count. The lambda releases linesMu
    // before the dispatch, since sink takes the same mutex and would otherwise deadlock.
    const int lines0 = [] {
      std::lock_guard lk(linesMu);
      return static_cast<int>(lines.size());
    }();
    t.dispatch(c.packet);

    auto e = t.inflight(0x0102);
    // Fatal on a mismatch, because the block below dereferences c.after whenever e is set.
    ASSERT_EQ(e.has_value(), c.after.has_value());
    if (e) {
      EXPECT_EQ(e->status, *c.after);
      if (c.timestampRenewed) EXPECT_GT(e->timestamp, 1600000000) << "now, in seconds";
      else EXPECT_EQ(e->timestamp, 1) << "left alone";
    }
    EXPECT_TRUE(t.c->awaitingRel.lockShared()->ids.empty());
    // A row without an answer has to sit out the whole limit, hence the short one; a row with an
    // answer ends as soon as the packet arrives.
    EXPECT_EQ(t.pair.peerPacket(c.reply.empty() ? 200ms : 2000ms), c.reply);
    // Declared after t, so the lock is released before t's destructor closes the client, which
    // could log through sink.
    std::lock_guard lk(linesMu);
    if (!c.log) {
      EXPECT_EQ(static_cast<int>(lines.size()), lines0) << "nothing logged";
    } else {
      ASSERT_EQ(static_cast<int>(lines.size()), lines0 + 1);
      EXPECT_NE(lines.back().find(c.log), std::string::npos) << lines.back();
    }
  }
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
  // After the close a write reports an error to the caller.
  EXPECT_EQ(t.c->WritePacket(mqtt::PingrespPacket{}).message(), "连接丢失");
}

TEST_F(DispatchAcks, MalformedFieldClosesFirstThenLogs) {
  ClientOnPair t;
  mqtt::SubscribePacket sub;
  sub.MessageID = 1;
  // The first filter is valid, so this also shows that a packet is refused whole and not filter by
  // filter.
  sub.Topics = {"ok", std::string("b\0", 2)};
  sub.Qoss = {0, 0};
  t.dispatch(sub);
  EXPECT_TRUE(t.c->closed());
  EXPECT_EQ(logged("由于数据包格式错误，客户端已断开连接"), 1);
  EXPECT_EQ(t.pair.drainPeer(), "") << "no SUBACK";
}

}  // namespace
}  // namespace broker
