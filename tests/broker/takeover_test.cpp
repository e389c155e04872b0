// Taking over a clean-session-0 client while its old connection is being closed on another
// thread: the new connection must get the whole session (subscriptions, the unacknowledged
// window) and come after the old one's offline announcement. The old close is held half-way by
// a bridge that blocks on the old client's disconnection until the test lets it go.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/delivery.h"
#include "broker/registry.h"
#include "broker/session.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "tests/net/loopback.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace broker {
namespace {

using net::encode;
using namespace std::chrono_literals;

// Holds the first element of one action until released; every other element passes.
class HeldBridge : public bridge::MQ {
 public:
  explicit HeldBridge(bridge::ActionType action) : action_(std::move(action)) {}

  std::pair<bool, util::Error> Publish(const bridge::Element& e) override {
    std::unique_lock lk(mu_);
    if (e.Action != action_ || used_ || !armed_) return {false, {}};
    used_ = true;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return {false, {}};
  }

  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  bool waitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const bridge::ActionType action_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, used_ = false, entered_ = false, released_ = false;
};

std::shared_ptr<Broker> newBroker(std::shared_ptr<bridge::MQ> mq) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Port.clear();
  cfg->HttpPort.clear();
  cfg->persistence = false;
  cfg->sysInterval = 0;
  cfg->retryInterval = 3600;  // no re-send of its own while the test runs
  auto made = NewBroker(cfg, Plugins{nullptr, std::move(mq)});
  EXPECT_TRUE(made);
  return made ? *made : nullptr;
}

// A test client: the peer end of a loopback connection whose server end the broker serves.
struct Peer {
  explicit Peer(const std::shared_ptr<Broker>& b) { spawnConnection(b, pair.conn); }

  void send(const mqtt::ControlPacket& p) {
    pair.peer.non_blocking(false);
    boost::asio::write(pair.peer, boost::asio::buffer(encode(p)));
  }
  std::optional<mqtt::ControlPacket> next(std::chrono::milliseconds limit = 5000ms) {
    std::string raw = pair.peerPacket(limit);
    if (raw.empty()) return std::nullopt;
    auto d = mqtt::Decode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    EXPECT_EQ(d.status, mqtt::DecodeResult::Status::Packet) << d.error;
    return std::move(d.packet);
  }
  // Connects and returns the CONNACK's session-present flag (nullopt: no CONNACK in time).
  std::optional<bool> connect(const std::string& id, bool clean, std::chrono::milliseconds limit = 5000ms) {
    mqtt::ConnectPacket c;
    c.ProtocolName = "MQTT";
    c.ProtocolVersion = 4;
    c.CleanSession = clean;
    c.Keepalive = 0;
    c.ClientIdentifier = id;
    send(c);
    return connack(limit);
  }
  std::optional<bool> connack(std::chrono::milliseconds limit = 5000ms) {
    auto p = next(limit);
    if (!p) return std::nullopt;
    auto* ack = std::get_if<mqtt::ConnackPacket>(&*p);
    EXPECT_NE(ack, nullptr);
    if (!ack) return std::nullopt;
    EXPECT_EQ(ack->ReturnCode, 0);
    return ack->SessionPresent;
  }
  void subscribe(const std::string& filter, std::uint8_t qos) {
    mqtt::SubscribePacket s;
    s.MessageID = 1;
    s.Topics = {filter};
    s.Qoss = {qos};
    send(s);
    auto p = next();
    ASSERT_TRUE(p && std::holds_alternative<mqtt::SubackPacket>(*p));
  }
  // The next n PUBLISH packets (fewer when no more come in time).
  std::vector<mqtt::PublishPacket> publishes(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::vector<mqtt::PublishPacket> out;
    while (out.size() < n) {
      auto p = next(limit);
      if (!p) break;
      if (auto* pub = std::get_if<mqtt::PublishPacket>(&*p)) out.push_back(*pub);
    }
    return out;
  }

  net::Pair pair;
};

// The presence announcements of one client that w received, as "online"/"offline", in order.
std::vector<std::string> announcements(Peer& w, std::size_t n) {
  std::vector<std::string> out;
  for (const auto& p : w.publishes(n)) {
    out.push_back(p.Payload().find("\"online\":true") != std::string_view::npos ? "online" : "offline");
  }
  return out;
}

// Closes every registered client, so that no connection outlives the loopback pair it is on.
// A handshake registers its client after writing the CONNACK, on a worker: once the peer has
// read the CONNACK the client may not be in the registry yet, so the workers finish first.
void closeAll(Broker& b) {
  EXPECT_TRUE(b.workerPool->WaitIdle(std::chrono::steady_clock::now() + 10s));
  std::vector<std::shared_ptr<client>> all;
  b.clients->Range([&](const std::string&, const std::shared_ptr<client>& c) {
    all.push_back(c);
    return true;
  });
  for (auto& c : all) c->Close();
  EXPECT_EQ(b.clients->Size(), 0u);
}

enum class Closer { OwnTask, Administrator };

class TakeoverWhileClosing : public ::testing::TestWithParam<Closer> {};

TEST_P(TakeoverWhileClosing, WaitsForTheOldCloseAndResumesTheWholeSession) {
  auto mq = std::make_shared<HeldBridge>(bridge::Disconnect);
  auto b = newBroker(mq);
  ASSERT_TRUE(b);
  {
    Peer watch(b), first(b), second(b);
    ASSERT_EQ(watch.connect("watch", true), false);
    watch.subscribe("$SYS/broker/connection/clients/dev", 0);
    ASSERT_EQ(first.connect("dev", false), false);
    ASSERT_EQ(announcements(watch, 1), std::vector<std::string>{"online"});
    first.subscribe("t/#", 1);
    for (int i = 0; i < 3; ++i) b->PublishMessage(mqtt::PublishPacket("t/x", "m" + std::to_string(i), 1));
    auto sent = first.publishes(3);  // read and never acknowledged
    ASSERT_EQ(sent.size(), 3u);

    // The old connection's close stops after it has begun, before the session is parked.
    mq->arm();
    std::shared_ptr<client> old = b->clients->Load("dev");
    ASSERT_TRUE(old);
    std::thread closer([&] {
      if (GetParam() == Closer::OwnTask) old->Close();
      else b->DisConnClientByClientId("dev");
    });
    ASSERT_TRUE(mq->waitEntered());

    mqtt::ConnectPacket c;
    c.ProtocolName = "MQTT";
    c.ProtocolVersion = 4;
    c.CleanSession = false;
    c.ClientIdentifier = "dev";
    second.send(c);
    const std::optional<bool> early = second.connack(500ms);
    EXPECT_FALSE(early) << "CONNACK before the old connection's close ended";
    mq->release();
    closer.join();
    const std::optional<bool> present = early ? early : second.connack();
    EXPECT_EQ(present, true);

    // The unacknowledged window comes again, in order, with DUP and its identifiers.
    auto again = second.publishes(3);
    ASSERT_EQ(again.size(), 3u) << "the old connection's window was lost";
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(again[i].Payload(), sent[i].Payload());
      EXPECT_EQ(again[i].MessageID, sent[i].MessageID);
      EXPECT_TRUE(again[i].FixedHeader.Dup);
    }
    // The subscription went with it: a new message reaches the new connection.
    b->PublishMessage(mqtt::PublishPacket("t/x", "after", 1));
    auto after = second.publishes(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].Payload(), "after");
    EXPECT_EQ(announcements(watch, 2), (std::vector<std::string>{"offline", "online"}));
    closeAll(*b);
  }
}

INSTANTIATE_TEST_SUITE_P(Closers, TakeoverWhileClosing, ::testing::Values(Closer::OwnTask, Closer::Administrator),
                         [](const auto& p) { return p.param == Closer::OwnTask ? "OwnTask" : "Administrator"; });

// A clean-session-1 takeover of a client whose close is under way discards the session once it
// is parked: nothing of it stays in the topic tree.
TEST(Takeover, CleanSessionWhileTheOldCloseIsUnderWayLeavesNoSubscription) {
  auto mq = std::make_shared<HeldBridge>(bridge::Disconnect);
  auto b = newBroker(mq);
  ASSERT_TRUE(b);
  {
    Peer first(b), second(b);
    ASSERT_EQ(first.connect("dev", false), false);
    first.subscribe("t/#", 1);
    mq->arm();
    std::shared_ptr<client> old = b->clients->Load("dev");
    std::thread closer([&] { old->Close(); });
    ASSERT_TRUE(mq->waitEntered());
    mqtt::ConnectPacket c;
    c.ProtocolName = "MQTT";
    c.ProtocolVersion = 4;
    c.CleanSession = true;
    c.ClientIdentifier = "dev";
    second.send(c);
    const std::optional<bool> early = second.connack(300ms);
    mq->release();
    closer.join();
    EXPECT_EQ(early ? early : second.connack(), false);
    SubscriptionList subs;
    QosList qoss;
    ASSERT_FALSE(b->topicsMgr->MatchSubscribers(mqtt::PublishPacket("t/x", "x", 1), subs, qoss));
    EXPECT_TRUE(subs.empty()) << "the discarded session's subscription stayed in the tree";
    EXPECT_EQ(b->sessions->Size(), 0u);
    closeAll(*b);
  }
}

// The expiry sweep meeting a session whose client is coming back passes over it: the returning
// client is handed a live session, not one the sweep has taken out.
TEST(Takeover, TheExpirySweepPassesOverASessionBeingResumed) {
  auto mq = std::make_shared<HeldBridge>(bridge::Connect);
  auto b = newBroker(mq);
  ASSERT_TRUE(b);
  {
    Peer first(b), second(b);
    ASSERT_EQ(first.connect("dev", false), false);
    first.subscribe("t/#", 1);
    b->clients->Load("dev")->Close();  // away: the session is parked
    mq->arm();                         // the next connection stops after its CONNACK
    std::thread back([&] { EXPECT_EQ(second.connect("dev", false), true); });
    ASSERT_TRUE(mq->waitEntered());
    EXPECT_EQ(b->sessions->Expire(*b, nowSeconds() + 3600, 1), 0u);
    mq->release();
    back.join();
    b->PublishMessage(mqtt::PublishPacket("t/x", "kept", 1));
    auto got = second.publishes(1);
    ASSERT_EQ(got.size(), 1u) << "the resumed session was discarded by the sweep";
    EXPECT_EQ(got[0].Payload(), "kept");
    closeAll(*b);
  }
}

// A returning client closed (by the administrator) after its registration and before its
// session was handed to it: the session keeps what it held, for the next connection.
TEST(Takeover, AClientClosedBeforeItsResumeLeavesTheSessionWhole) {
  auto mq = std::make_shared<HeldBridge>(bridge::Connect);
  auto b = newBroker(mq);
  ASSERT_TRUE(b);
  {
    Peer first(b), second(b), third(b);
    ASSERT_EQ(first.connect("dev", false), false);
    first.subscribe("t/#", 1);
    b->clients->Load("dev")->Close();  // away
    b->PublishMessage(mqtt::PublishPacket("t/x", "queued", 1));
    mq->arm();  // the next connection stops after its CONNACK, before its resume
    std::thread back([&] { EXPECT_EQ(second.connect("dev", false), true); });
    ASSERT_TRUE(mq->waitEntered());
    EXPECT_TRUE(b->DisConnClientByClientId("dev"));
    mq->release();
    back.join();
    ASSERT_EQ(third.connect("dev", false), true);
    auto got = third.publishes(1);
    ASSERT_EQ(got.size(), 1u) << "the queue was lost";
    EXPECT_EQ(got[0].Payload(), "queued");
    b->PublishMessage(mqtt::PublishPacket("t/x", "later", 1));
    got = third.publishes(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Payload(), "later");
    closeAll(*b);
  }
}

}  // namespace
}  // namespace broker
