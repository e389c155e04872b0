// The outbox of one client: the in-flight window, the queue behind it, their bounds, packet
// identifiers, acknowledgements and the retry pass, as a plain value.
#include "broker/outbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace broker {
namespace {

mqtt::PublishPacket msg(std::string payload, std::uint8_t qos = 1) {
  return mqtt::PublishPacket("t", std::move(payload), qos, false, 777);
}

std::string payloadOf(const inflightElem* e) { return std::string(e->packet.Payload()); }

const auto kAlwaysWritten = [](std::uint64_t) { return true; };

TEST(Outbox, WindowThenQueueThenDrop) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 2, .maxQueued = 3, .maxBytes = 1 << 20};
  std::vector<std::string> sent;
  for (int i = 0; i < 7; ++i) {
    inflightElem* e = nullptr;
    Outbox::Offer o = box.offer(msg("m" + std::to_string(i)), 100, limits, &e);
    if (i < 2) {
      ASSERT_EQ(o, Outbox::Offer::Send) << i;
      ASSERT_NE(e, nullptr);
      sent.push_back(payloadOf(e));
    } else if (i < 5) {
      EXPECT_EQ(o, Outbox::Offer::Queued) << i;
      EXPECT_EQ(e, nullptr);
    } else {
      EXPECT_EQ(o, Outbox::Offer::Dropped) << i;
    }
  }
  EXPECT_EQ(box.inflight(), 2u);
  EXPECT_EQ(box.queued(), 3u);
  EXPECT_EQ(sent, (std::vector<std::string>{"m0", "m1"}));

  // Acknowledgements free places; the queue fills them oldest first.
  std::vector<inflightElem*> promoted;
  box.promote(100, limits, promoted);
  EXPECT_TRUE(promoted.empty());  // no room yet
  ASSERT_NE(box.find(1), nullptr);
  EXPECT_TRUE(box.complete(1));
  EXPECT_FALSE(box.complete(1));
  box.promote(100, limits, promoted);
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(payloadOf(promoted[0]), "m2");
  EXPECT_TRUE(box.complete(2));
  EXPECT_TRUE(box.complete(promoted[0]->packet.MessageID));
  promoted.clear();
  box.promote(100, limits, promoted);
  ASSERT_EQ(promoted.size(), 2u);
  EXPECT_EQ(payloadOf(promoted[0]), "m3");
  EXPECT_EQ(payloadOf(promoted[1]), "m4");
  EXPECT_EQ(box.queued(), 0u);
  for (auto* e : promoted) EXPECT_TRUE(box.complete(e->packet.MessageID));
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.bytes(), 0u);
}

TEST(Outbox, ElementsCarryTheirOwnIdentifierAndTheBodyShared) {
  Outbox box;
  mqtt::PublishPacket p = msg("x", 2);
  p.FixedHeader.Dup = true;
  inflightElem* e = nullptr;
  ASSERT_EQ(box.offer(p, 5, {}, &e), Outbox::Offer::Send);
  EXPECT_EQ(e->packet.MessageID, 1);
  EXPECT_FALSE(e->packet.FixedHeader.Dup);
  EXPECT_EQ(e->packet.FixedHeader.Qos, 2);
  EXPECT_EQ(e->packet.Body.get(), p.Body.get());  // topic and payload shared, not copied
  EXPECT_EQ(e->status, InflightPublish);
  EXPECT_EQ(e->timestamp, 5);
  EXPECT_EQ(e->frequency, 0);
  EXPECT_EQ(box.find(1), e);
}

TEST(Outbox, IdentifiersSkipZeroAndThoseInFlight) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 65535, .maxQueued = 0, .maxBytes = SIZE_MAX};
  std::vector<std::uint16_t> ids;
  inflightElem* e = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(box.offer(msg("a"), 0, limits, &e), Outbox::Offer::Send);
    ids.push_back(e->packet.MessageID);
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
  // Take every identifier up to 65535, then free 2: the cursor wraps past 0 and the 1 still in
  // flight to 2, then past 3 to 4 once 4 is freed too.
  for (std::uint32_t id = 4; id <= 65535; ++id) ASSERT_EQ(box.offer(msg("a"), 0, limits, &e), Outbox::Offer::Send);
  EXPECT_EQ(e->packet.MessageID, 65535);
  EXPECT_EQ(box.offer(msg("a"), 0, limits, &e), Outbox::Offer::Dropped);  // every identifier taken
  ASSERT_TRUE(box.complete(2));
  ASSERT_TRUE(box.complete(4));
  ASSERT_EQ(box.offer(msg("a"), 0, limits, &e), Outbox::Offer::Send);
  EXPECT_EQ(e->packet.MessageID, 2);
  ASSERT_EQ(box.offer(msg("a"), 0, limits, &e), Outbox::Offer::Send);
  EXPECT_EQ(e->packet.MessageID, 4);
}

TEST(Outbox, BytesOfWindowAndQueueTogetherAreBoundedButOneMessageAlwaysFits) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 1, .maxQueued = 10, .maxBytes = 100};
  inflightElem* e = nullptr;
  // Alone, a message above the bound is taken.
  ASSERT_EQ(box.offer(msg(std::string(500, 'b')), 0, limits, &e), Outbox::Offer::Send);
  EXPECT_EQ(box.bytes(), 501u);  // topic "t" and the payload
  const std::uint16_t big = e->packet.MessageID;
  inflightElem* none = nullptr;
  EXPECT_EQ(box.offer(msg("small"), 0, limits, &none), Outbox::Offer::Dropped);
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(box.complete(big));
  EXPECT_EQ(box.bytes(), 0u);
  ASSERT_EQ(box.offer(msg(std::string(40, 'c')), 0, limits, &e), Outbox::Offer::Send);
  EXPECT_EQ(box.offer(msg(std::string(40, 'd')), 0, limits, &e), Outbox::Offer::Queued);
  EXPECT_EQ(box.offer(msg(std::string(40, 'e')), 0, limits, &e), Outbox::Offer::Dropped);
  EXPECT_EQ(box.bytes(), 82u);
}

TEST(Outbox, PubrecMovesTheElementOnAndPubcompEndsIt) {
  Outbox box;
  inflightElem* e = nullptr;
  ASSERT_EQ(box.offer(msg("q2", 2), 10, {}, &e), Outbox::Offer::Send);
  inflightElem* got = nullptr;
  EXPECT_EQ(box.pubrec(1, 15, &got), Outbox::Pubrec::Advanced);
  EXPECT_EQ(got, e);
  EXPECT_EQ(e->status, InflightPubrel);
  EXPECT_EQ(e->timestamp, 15);
  EXPECT_EQ(box.pubrec(1, 17, &got), Outbox::Pubrec::Repeated);
  EXPECT_EQ(e->timestamp, 15);  // not refreshed by a repeated PUBREC
  EXPECT_EQ(box.pubrec(9, 17, &got), Outbox::Pubrec::Missing);
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(box.complete(1));
  EXPECT_TRUE(box.empty());
}

TEST(Outbox, RetryPassResendsDueElementsInWindowOrderAndGivesUpAfterTheLastResend) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 3, .maxQueued = 5, .maxBytes = 1 << 20};
  inflightElem* e = nullptr;
  box.offer(msg("old"), 0, limits, &e);
  box.offer(msg("older?"), 0, limits, &e);
  box.offer(msg("young"), 15, limits, &e);
  box.offer(msg("queued"), 15, limits, &e);
  std::vector<inflightElem*> due;
  std::size_t expired = 0;
  // At 20 the first two are 20 s old, the third 5 s: it comes due in 15 s.
  EXPECT_EQ(box.due(20, 20, 3, kAlwaysWritten, due, expired), 15);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(payloadOf(due[0]), "old");
  EXPECT_EQ(payloadOf(due[1]), "older?");
  for (auto* d : due) Outbox::resent(*d, 20, 42);
  EXPECT_TRUE(due[0]->packet.FixedHeader.Dup);
  EXPECT_EQ(due[0]->frequency, 1);
  EXPECT_EQ(due[0]->mark, 42u);
  // Two more re-sends each, then the pass that finds them at three gives them up.
  for (std::int64_t t : {40, 60}) {
    due.clear();
    box.due(t, 20, 3, kAlwaysWritten, due, expired);
    for (auto* d : due) Outbox::resent(*d, t, 43);
  }
  due.clear();
  box.due(80, 20, 3, kAlwaysWritten, due, expired);
  EXPECT_EQ(expired, 2u);
  ASSERT_EQ(due.size(), 1u);  // "young", sent again twice so far, is due once more
  EXPECT_EQ(payloadOf(due[0]), "young");
  // The places given up are filled from the queue.
  std::vector<inflightElem*> promoted;
  box.promote(80, limits, promoted);
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(payloadOf(promoted[0]), "queued");
}

TEST(Outbox, AnElementWhoseLastCopyIsNotWrittenIsNotSentAgainNorCounted) {
  Outbox box;
  inflightElem* e = nullptr;
  box.offer(msg("stuck"), 0, {}, &e);
  e->mark = 1000;  // its bytes end at 1000 in the connection's stream
  std::uint64_t writtenUpTo = 999;
  auto written = [&writtenUpTo](std::uint64_t mark) { return writtenUpTo >= mark; };
  std::vector<inflightElem*> due;
  std::size_t expired = 0;
  for (std::int64_t t = 20; t <= 200; t += 20) {
    EXPECT_EQ(box.due(t, 20, 3, written, due, expired), 0);
    EXPECT_TRUE(due.empty());
  }
  EXPECT_EQ(expired, 0u);
  EXPECT_EQ(e->frequency, 0);
  writtenUpTo = 1000;
  box.due(220, 20, 3, written, due, expired);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], e);
}

TEST(Outbox, ResumeForgetsTheMarksAndListsTheWindowInOrder) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 3, .maxQueued = 5, .maxBytes = 1 << 20};
  std::vector<inflightElem*> sent;
  for (int i = 0; i < 5; ++i) {
    inflightElem* e = nullptr;
    if (box.offer(msg("r" + std::to_string(i), i == 1 ? 2 : 1), 10, limits, &e) == Outbox::Offer::Send) {
      e->mark = 1000 + i;  // written on the old connection, never confirmed
      sent.push_back(e);
    }
  }
  ASSERT_EQ(sent.size(), 3u);
  inflightElem* got = nullptr;
  ASSERT_EQ(box.pubrec(sent[1]->packet.MessageID, 11, &got), Outbox::Pubrec::Advanced);
  ASSERT_TRUE(box.complete(sent[0]->packet.MessageID));
  std::vector<inflightElem*> promoted;
  box.promote(12, limits, promoted);
  ASSERT_EQ(promoted.size(), 1u);

  std::vector<inflightElem*> again;
  box.resume(again);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(payloadOf(again[0]), "r1");
  EXPECT_EQ(again[0]->status, InflightPubrel);  // awaits PUBCOMP: a PUBREL goes again
  EXPECT_EQ(payloadOf(again[1]), "r2");
  EXPECT_EQ(payloadOf(again[2]), "r3");
  for (const inflightElem* e : again) EXPECT_EQ(e->mark, 0u);
  EXPECT_EQ(box.queued(), 1u);  // r4 still waits
  // With no mark the retry pass no longer waits for the old connection's bytes.
  std::vector<inflightElem*> due;
  std::size_t expired = 0;
  box.due(
      100, 20, 3, [](std::uint64_t) { return false; }, due, expired);
  EXPECT_EQ(due.size(), 3u);
}

// A session whose client is away holds what matches: queued behind the window whatever room it
// has, bounded like offer; a QoS 0 message (queueQos0) waits its turn and never enters the window.
TEST(Outbox, HeldMessagesQueueUntilPromotedAndQos0StopsThePromotion) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 4, .maxQueued = 4, .maxBytes = 1 << 20};
  inflightElem* e = nullptr;
  ASSERT_EQ(box.offer(msg("w0"), 10, limits, &e), Outbox::Offer::Send);
  ASSERT_TRUE(box.hold(msg("h1"), limits));
  ASSERT_TRUE(box.hold(msg("h2", 0), limits));
  ASSERT_TRUE(box.hold(msg("h3", 2), limits));
  ASSERT_TRUE(box.hold(msg("h4"), limits));
  EXPECT_FALSE(box.hold(msg("h5"), limits));  // maxQueued
  EXPECT_EQ(box.inflight(), 1u);
  EXPECT_EQ(box.queued(), 4u);

  std::vector<std::string> seen;
  box.visit([&](const inflightElem& x) { seen.push_back("w:" + payloadOf(&x)); },
            [&](const mqtt::PublishPacket& p) {
              EXPECT_EQ(p.MessageID, 0);
              seen.push_back("q:" + std::string(p.Payload()));
            });
  EXPECT_EQ(seen, (std::vector<std::string>{"w:w0", "q:h1", "q:h2", "q:h3", "q:h4"}));

  std::vector<inflightElem*> out;
  box.promote(11, limits, out);
  ASSERT_EQ(out.size(), 1u);  // h1; the QoS 0 one stops it
  EXPECT_EQ(payloadOf(out[0]), "h1");
  mqtt::PublishPacket plain;
  ASSERT_TRUE(box.popQos0(plain));
  EXPECT_EQ(plain.Payload(), "h2");
  EXPECT_FALSE(box.popQos0(plain));  // h3 is QoS 2
  out.clear();
  box.promote(12, limits, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(payloadOf(out[0]), "h3");
  EXPECT_EQ(payloadOf(out[1]), "h4");
  EXPECT_EQ(box.queued(), 0u);
  EXPECT_EQ(box.inflight(), 4u);
}

// The outbox moves whole (from a client to its session and back).
TEST(Outbox, MovesWithItsWindowAndQueue) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 1, .maxQueued = 4, .maxBytes = 1 << 20};
  inflightElem* e = nullptr;
  ASSERT_EQ(box.offer(msg("a"), 10, limits, &e), Outbox::Offer::Send);
  const std::uint16_t id = e->packet.MessageID;
  ASSERT_EQ(box.offer(msg("b"), 10, limits, &e), Outbox::Offer::Queued);
  Outbox moved = std::move(box);
  box = Outbox{};
  EXPECT_TRUE(box.empty());
  ASSERT_NE(moved.find(id), nullptr);
  EXPECT_EQ(moved.queued(), 1u);
  EXPECT_TRUE(moved.complete(id));
  std::vector<inflightElem*> out;
  moved.promote(11, limits, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(payloadOf(out[0]), "b");
}

TEST(Outbox, CongestedFromHalfTheQueueDrainedAtAQuarterAndGivenUpUntilDrained) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 2, .maxQueued = 8, .maxBytes = 1 << 20};
  inflightElem* e = nullptr;
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(box.offer(msg("w"), 100, limits, &e), Outbox::Offer::Send);
    ids.push_back(e->packet.MessageID);
  }
  EXPECT_FALSE(box.congested(limits));  // a full window alone is not congestion
  for (int i = 0; i < 3; ++i) ASSERT_EQ(box.offer(msg("q"), 100, limits, &e), Outbox::Offer::Queued);
  EXPECT_FALSE(box.congested(limits));
  ASSERT_EQ(box.offer(msg("q"), 100, limits, &e), Outbox::Offer::Queued);
  EXPECT_TRUE(box.congested(limits));  // 4 of 8 queued
  EXPECT_FALSE(box.drained(limits));

  // Given up on: not congested, whatever comes, until drained to a quarter (2 of 8).
  box.giveUp();
  EXPECT_TRUE(box.givenUp());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(box.offer(msg("q"), 100, limits, &e), Outbox::Offer::Queued);
  EXPECT_FALSE(box.congested(limits));
  std::vector<inflightElem*> promoted;
  auto ackOne = [&] {
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(box.complete(ids.front()));
    ids.erase(ids.begin());
    promoted.clear();
    box.promote(100, limits, promoted);
    for (auto* p : promoted) ids.push_back(p->packet.MessageID);
  };
  while (box.queued() > 3) ackOne();
  EXPECT_TRUE(box.givenUp());  // 3 of 8 queued: not yet
  ackOne();
  EXPECT_EQ(box.queued(), 2u);
  EXPECT_FALSE(box.givenUp());
  EXPECT_TRUE(box.drained(limits));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(box.offer(msg("q"), 100, limits, &e), Outbox::Offer::Queued);
  EXPECT_TRUE(box.congested(limits));  // waited for again
}

TEST(Outbox, CongestedByBytesOnlyWithSomethingQueued) {
  Outbox box;
  const OutboxLimits limits{.maxInflight = 1, .maxQueued = 100, .maxBytes = 1000};
  inflightElem* e = nullptr;
  ASSERT_EQ(box.offer(msg(std::string(600, 'x')), 100, limits, &e), Outbox::Offer::Send);
  EXPECT_FALSE(box.congested(limits));  // over half the bytes, but nothing waits
  ASSERT_EQ(box.offer(msg("q"), 100, limits, &e), Outbox::Offer::Queued);
  EXPECT_TRUE(box.congested(limits));
  box.giveUp();
  EXPECT_FALSE(box.congested(limits));
}

}  // namespace
}  // namespace broker
