// A client's QoS bookkeeping without a connection: the awaiting-release table and its expiry,
// and the subscriber's own packet identifiers for outbound deliveries; the delivery of one
// matched message to several subscribers, read from real loopback connections.
#include "broker/client.h"
#include "broker/delivery.h"
#include "tests/net/loopback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <thread>

// Allocation failure on demand, for the fault paths: while failAtLeast is not 0, the next
// allocation of at least that many bytes on this thread throws std::bad_alloc (and resets it).
namespace {
thread_local std::size_t failAtLeast = 0;
}  // namespace

// Replacing the global operator new and delete: free is the right partner of this malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (failAtLeast != 0 && n >= failAtLeast) {
    failAtLeast = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace broker {
namespace {

using net::encode;
using net::Pair;
using namespace std::chrono_literals;

std::shared_ptr<client> bareClient() {
  broker::info i;
  i.clientID = "unit";
  return std::make_shared<client>(nullptr, nullptr, i);
}

TEST(AwaitingRel, RegisterAndRelease) {
  auto c = bareClient();
  EXPECT_FALSE(c->registerPublishMsgID(5));
  EXPECT_TRUE(c->registerPublishMsgID(5).is(Errc::messageIdInUse));
  EXPECT_FALSE(c->registerPublishMsgID(6));
  EXPECT_FALSE(c->pubRel(5));
  EXPECT_TRUE(c->pubRel(5).is(Errc::messageIdNotFound));
  EXPECT_FALSE(c->registerPublishMsgID(5));  // free again after the release
  EXPECT_FALSE(c->isAwaitingFull());         // 0: no limit

  c->awaitingRel.lock()->max = 2;
  EXPECT_TRUE(c->isAwaitingFull());
  EXPECT_TRUE(c->registerPublishMsgID(7).is(Errc::tooManyAwaitingRel));
  EXPECT_FALSE(c->pubRel(6));
  EXPECT_FALSE(c->registerPublishMsgID(7));
}

TEST(AwaitingRel, ExpiryRemovesOnlyEntriesOldEnough) {
  std::unordered_map<std::uint16_t, std::int64_t> m{{1, 1000}, {2, 6000}, {3, 20999}};
  // Identifier 3 was released and entered again: its newer time keeps it.
  EXPECT_EQ(expireAwaitingRel(m, 20999, 20000), 1000);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(expireAwaitingRel(m, 21000, 20000), 6000);
  EXPECT_EQ(m.count(1), 0u);
  EXPECT_EQ(expireAwaitingRel(m, 26000, 20000), 20999);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.count(3), 1u);
  EXPECT_EQ(expireAwaitingRel(m, 40999, 20000), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(m.empty());
}

std::set<std::uint16_t> inflightIDs(client& c) {
  auto box = c.inflight.lock();
  std::set<std::uint16_t> ids;
  for (std::uint32_t id = 1; id <= 65535; ++id) {
    if (const inflightElem* e = box->find(static_cast<std::uint16_t>(id))) {
      EXPECT_EQ(id, e->packet.MessageID);
      ids.insert(static_cast<std::uint16_t>(id));
    }
  }
  return ids;
}

TEST(Deliver, OwnIdentifiersInFlightTheBodySharedTheQosOfTheDelivery) {
  auto c = bareClient();
  mqtt::PublishPacket p("t", "payload", 2, false, 777);
  p.FixedHeader.Dup = true;
  for (int i = 0; i < 3; ++i) deliver(nullptr, *c, p, 1);  // no connection: the write fails, the element stays
  EXPECT_EQ(inflightIDs(*c), (std::set<std::uint16_t>{1, 2, 3}));
  auto box = c->inflight.lock();
  const inflightElem* e = box->find(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, InflightPublish);
  EXPECT_EQ(e->frequency, 0);
  EXPECT_EQ(e->packet.FixedHeader.Qos, 1);
  EXPECT_FALSE(e->packet.FixedHeader.Dup);        // a first sending, whatever the record carried
  EXPECT_EQ(e->packet.Body.get(), p.Body.get());  // topic and payload shared, not copied
}

TEST(Deliver, QosZeroLeavesNothingInFlight) {
  auto c = bareClient();
  mqtt::PublishPacket p("t", "x", 2, false, 9);
  EXPECT_TRUE(deliver(nullptr, *c, p, 0));  // no connection: "连接丢失"
  EXPECT_TRUE(inflightIDs(*c).empty());
}

TEST(Deliver, BeyondTheWindowQueuedBeyondTheQueueDropped) {
  auto c = bareClient();
  mqtt::PublishPacket p("t", "x", 1, false, 9);
  // Defaults without a broker: 64 in flight, 1,000 queued.
  for (int i = 0; i < 64 + 1000; ++i) {
    util::Error err = deliver(nullptr, *c, p, 1);
    if (i >= 64) {
      EXPECT_FALSE(err) << i;  // queued: nothing written, nothing wrong
    }
  }
  EXPECT_TRUE(deliver(nullptr, *c, p, 1).is(Errc::droppedQueueFull));
  auto box = c->inflight.lockShared();
  EXPECT_EQ(box->inflight(), 64u);
  EXPECT_EQ(box->queued(), 1000u);
}

TEST(Retry, ClosedClientIsNotRetried) {
  auto c = bareClient();
  mqtt::PublishPacket p("t", "x", 1);
  deliver(nullptr, *c, p, 1);  // the failed write closed the client
  ASSERT_TRUE(c->closed());
  c->inflight.lock()->find(1)->timestamp = 0;  // long overdue
  c->retryDelivery();
  auto box = c->inflight.lock();
  EXPECT_EQ(box->find(1)->frequency, 0);
  EXPECT_FALSE(box->find(1)->packet.FixedHeader.Dup);
}

// A subscriber without a broker on a loopback connection.
struct Subscriber {
  explicit Subscriber(std::string id) {
    broker::info i;
    i.clientID = std::move(id);
    c = std::make_shared<client>(nullptr, pair.conn, i);
    c->init();
  }
  ~Subscriber() { c->Close(); }
  std::shared_ptr<subscription> sub(std::uint8_t qos) {
    auto s = std::make_shared<subscription>();
    s->client = c;
    s->topic = "a/#";
    s->qos = qos;
    return s;
  }
  Pair pair;
  std::shared_ptr<client> c;
};

mqtt::PublishPacket withFlags(mqtt::PublishPacket p, std::uint8_t qos, bool dup, bool retain, std::uint16_t id) {
  p.FixedHeader.Qos = qos;
  p.FixedHeader.Dup = dup;
  p.FixedHeader.Retain = retain;
  p.MessageID = id;
  return p;
}

// A re-send waits until the copy sent before has left the connection's queue: a subscriber that
// reads nothing never has the same message queued twice.
TEST(Retry, NoSecondCopyWhileTheFirstIsStillQueued) {
  Subscriber s("slow");
  // The peer reads nothing yet: 32 MiB cannot all sit in the socket buffers, so what follows
  // stays queued.
  const std::string blob(32 << 20, 'b');
  ASSERT_EQ(s.pair.conn->Send(blob), net::Connection::SendResult::Queued);
  mqtt::PublishPacket p("a/b", "payload", 1);
  ASSERT_FALSE(deliver(nullptr, *s.c, p, 1));
  const std::size_t queued = s.pair.conn->QueuedBytes();
  s.c->inflight.lock()->find(1)->timestamp = 0;  // long overdue
  s.c->retryDelivery();
  EXPECT_EQ(s.pair.conn->QueuedBytes(), queued) << "nothing queued again";
  EXPECT_EQ(s.c->inflight.lock()->find(1)->frequency, 0);

  // Once the peer has read everything, the overdue message is sent again, with DUP.
  std::string got(blob.size(), '\0');
  ASSERT_TRUE(s.pair.peerRead(got.data(), got.size(), std::chrono::steady_clock::now() + 30s));
  const std::string first = encode(withFlags(p, 1, false, p.FixedHeader.Retain, 1));
  EXPECT_EQ(s.pair.peerPacket(), first);
  for (int i = 0; i < 200 && s.pair.conn->QueuedBytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  s.c->retryDelivery();
  EXPECT_EQ(s.pair.peerPacket(), encode(withFlags(p, 1, true, p.FixedHeader.Retain, 1)));
  EXPECT_EQ(s.c->inflight.lock()->find(1)->frequency, 1);
}

TEST(DeliverMatched, EachSubscriptionAtItsQosSharingOneQosZeroPacket) {
  Subscriber zero("zero"), one("one"), two("two");
  auto gone = std::make_shared<subscription>();  // its client has ended: passed over quietly
  {
    auto ended = std::make_shared<client>(nullptr, nullptr, broker::info{});
    gone->client = ended;
  }
  mqtt::PublishPacket p("a/b", "payload", 2, true, 777);
  p.FixedHeader.Dup = true;
  // zero holds two matching subscriptions at QoS 0 and receives the message twice.
  const SubscriptionList subs{zero.sub(0), gone, one.sub(1), zero.sub(0), two.sub(2)};
  const QosList qoss{0, 0, 1, 0, 2};
  int errors = 0;
  deliverMatched(nullptr, p, subs, qoss, [&](const util::Error&, client&) { ++errors; });
  EXPECT_EQ(errors, 0);

  // A live delivery: RETAIN 0 ([MQTT-3.3.1-9]) and, being a first sending, DUP 0
  // ([MQTT-3.3.1-3]), whatever the publisher set. QoS 0 without identifier ([MQTT-3.3.1-2]).
  const std::string atZero = encode(withFlags(p, 0, false, false, 0));
  EXPECT_EQ(zero.pair.peerPacket(), atZero);
  EXPECT_EQ(zero.pair.peerPacket(), atZero);
  EXPECT_EQ(zero.pair.peerPacket(200ms), "");
  // QoS 1 and 2: the subscriber's own identifier.
  EXPECT_EQ(one.pair.peerPacket(), encode(withFlags(p, 1, false, false, 1)));
  EXPECT_EQ(two.pair.peerPacket(), encode(withFlags(p, 2, false, false, 1)));
  EXPECT_EQ(inflightIDs(*one.c), std::set<std::uint16_t>{1});
  EXPECT_TRUE(inflightIDs(*zero.c).empty());
  // The published record itself is unchanged (the retained store keeps it as it came).
  EXPECT_EQ(p.FixedHeader.Qos, 2);
  EXPECT_EQ(p.MessageID, 777);
  EXPECT_TRUE(p.FixedHeader.Retain);
  EXPECT_TRUE(p.FixedHeader.Dup);
}

TEST(DeliverMatched, FaultWhileWritingIsAFailureNotASend) {
  Subscriber s("oom");
  // The payload is copied into the connection's queue in one buffer of its whole size: the one
  // allocation of that size in the delivery, which is made to fail.
  const mqtt::PublishPacket p("a/b", std::string(400, 'x'), 1, false, 9);
  const SubscriptionList subs{s.sub(1)};
  std::vector<std::string> failed;
  failed.reserve(1);
  failAtLeast = 400;
  deliverMatched(nullptr, p, subs, QosList{1},
                 [&](const util::Error& err, client&) { failed.push_back(err.message()); });
  const bool injected = failAtLeast == 0;
  failAtLeast = 0;
  ASSERT_TRUE(injected);
  EXPECT_EQ(failed, std::vector<std::string>{"std::bad_alloc"});
  // Not sent, so still in flight: the retry timer sends it again.
  EXPECT_EQ(inflightIDs(*s.c), std::set<std::uint16_t>{1});
  EXPECT_EQ(s.pair.peerPacket(200ms), "");
}

TEST(DeliverMatched, FailedWriteReportedPerSubscriber) {
  Subscriber live("live");
  auto closed = std::make_shared<client>(nullptr, nullptr, broker::info{});  // no connection any more
  auto s = std::make_shared<subscription>();
  s->client = closed;
  std::vector<std::string> failed;
  deliverMatched(nullptr, mqtt::PublishPacket("a/b", "x", 0), SubscriptionList{s, live.sub(0)}, QosList{0, 0},
                 [&](const util::Error& err, client& c) { failed.push_back(c.info.clientID + ": " + err.message()); });
  EXPECT_EQ(failed, std::vector<std::string>{": 连接丢失"});
  EXPECT_EQ(live.pair.peerPacket(), encode(mqtt::PublishPacket("a/b", "x", 0)));
}

TEST(DeliverMatched, TopicMqttCannotCarryWritesNothing) {
  // A topic of 65,536 bytes has no two-byte length: nothing of it may reach the stream, and the
  // next message arrives whole.
  Subscriber sub("sub");
  std::vector<std::string> failed;
  auto onErr = [&](const util::Error& err, client&) { failed.push_back(err.message()); };
  const std::string longTopic(65536, 't');
  for (std::uint8_t qos : {0, 1}) {
    deliverMatched(nullptr, mqtt::PublishPacket(longTopic, "x", qos, false, 9), SubscriptionList{sub.sub(qos)},
                   QosList{qos}, onErr);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{kUnencodable, kUnencodable}));
  EXPECT_EQ(sub.c->WritePacket(mqtt::PublishPacket(longTopic, "x", 0)).message(), kUnencodable);
  deliverMatched(nullptr, mqtt::PublishPacket("a/b", "next", 0), SubscriptionList{sub.sub(0)}, QosList{0}, onErr);
  EXPECT_EQ(sub.pair.peerPacket(), encode(mqtt::PublishPacket("a/b", "next", 0)));
}

}  // namespace
}  // namespace broker
