// A client's outbound QoS 1 and 2 messages: the in-flight window, messages sent under a packet
// identifier of the client's own and not yet acknowledged, and behind it the queue of messages
// waiting for a place in the window, in the order they came.
//
// Bounds (OutboxLimits): the window holds at most maxInflight messages; the queue at most
// maxQueued; window and queue together at most maxBytes of topic and payload, except that an
// empty outbox always takes one message, so that a message larger than maxBytes can still be
// delivered. A message beyond the bounds is dropped (offer answers Dropped). The queue is never
// used while the window has room, so a message waits only behind a full window, and a free
// place is filled from the queue in order (promote).
//
// Backpressure: a publisher whose message lands in a congested outbox (congested: the queue
// holds half of maxQueued, or window and queue half of maxBytes) is held back, not read, until
// the outbox is drained (a quarter of either), so that a fast publisher and a subscriber that
// keeps up more slowly lose nothing. A subscriber that does not drain in time is given up on
// (giveUp): its outbox counts as not congested until it is drained again, and messages beyond
// its bounds are dropped, so a client that reads nothing holds a publisher back once, not on
// every message.
//
// Packet identifiers: a cursor that moves on by one past the identifiers in flight, skipping 0.
// A place in the window is taken only while fewer than maxInflight (at most 65,535) are in
// flight, so a free identifier is always found, within as many steps as are in flight (one step
// in the usual case, where acknowledgements come in order).
//
// Re-sends: each element remembers the write mark of its last send (a position in the
// connection's stream of queued bytes); a re-send is due only once those bytes are written
// (see due), so a client that reads nothing never has the same message queued twice.
//
// A plain value: no locks, no I/O, no clock. The client holds it under its lock and writes what
// it hands out while the lock is held, so the order in the window is the order on the wire. It
// does not depend on a connection, so a session can keep it across one.
#pragma once

#include "mqtt/packet.h"
#include "util/lazy.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace broker {

enum InflightStatus : std::uint8_t { InflightPublish = 0, InflightPubrel = 1 };

// One outbound QoS 1 or 2 delivery not yet acknowledged. packet carries the client's own
// identifier; its body (topic and payload) is shared with every other delivery of the message.
struct inflightElem {
  InflightStatus status = InflightPublish;
  mqtt::PublishPacket packet;
  std::int64_t timestamp = 0;  // the last send, seconds since the Unix epoch
  std::uint8_t frequency = 0;  // re-sends so far
  std::uint64_t order = 0;     // when it entered the window, for re-sending in that order
  std::uint64_t mark = 0;      // write mark of the last send (0: not written)
};

struct OutboxLimits {
  std::size_t maxInflight = 64;
  std::size_t maxQueued = 1000;
  std::size_t maxBytes = 8 * 1024 * 1024;
};

class Outbox {
 public:
  enum class Offer { Send, Queued, Dropped };
  enum class Pubrec { Advanced, Repeated, Missing };

  // Offers packet (its QoS, 1 or 2, already that of the delivery). Send: it entered the window
  // under a fresh identifier, *sent points at its element, and the caller writes it and sets
  // its mark. Queued: it waits. Dropped: over a bound; nothing kept.
  Offer offer(mqtt::PublishPacket packet, std::int64_t now, const OutboxLimits& limits, inflightElem** sent);

  // PUBACK (QoS 1) or PUBCOMP (QoS 2): ends the element, whatever its status. False when the
  // identifier is not in flight.
  bool complete(std::uint16_t id);
  // PUBREC: a QoS 2 element moves on to await PUBCOMP (its timestamp renewed, its re-sends
  // still counted). *elem points at the element unless Missing.
  Pubrec pubrec(std::uint16_t id, std::int64_t now, inflightElem** elem);

  // Moves queued messages into free places of the window, oldest first, and appends their
  // elements, each under a fresh identifier, to out for the caller to write. It stops at a
  // queued QoS 0 message (see hold): the caller takes that one with popQos0 and writes it.
  void promote(std::int64_t now, const OutboxLimits& limits, std::vector<inflightElem*>& out);

  // For a session whose client is away: packet joins the end of the queue whatever room the
  // window has (nothing is sent until the client returns), within the bounds of offer (the
  // queue's count, the bytes of both). A QoS 0 packet may be held too (a session set to keep
  // them); it never enters the window. False: over a bound, nothing kept.
  bool hold(mqtt::PublishPacket packet, const OutboxLimits& limits);
  // Takes the first queued message when it is QoS 0 (sent as it is, no identifier).
  bool popQos0(mqtt::PublishPacket& out);
  // The window's elements in the order they entered it, then the queue in order.
  void visit(const std::function<void(const inflightElem&)>& inWindow,
             const std::function<void(const mqtt::PublishPacket&)>& inQueue) const;

  // One retry pass at now. An element whose last send is at least interval old is due again:
  // appended to resend (in the order the elements entered the window) unless its last copy is
  // not written yet (written(mark) false), which leaves it waiting uncounted. The caller sends
  // each (a PUBLISH with DUP, or a PUBREL) and calls resent. An element already sent again
  // maxResends times is given up instead and counted in expired. Returns the seconds until the
  // next element comes due (0: none is younger than interval).
  std::int64_t due(std::int64_t now, std::int64_t interval, std::uint8_t maxResends,
                   const std::function<bool(std::uint64_t)>& written, std::vector<inflightElem*>& resend,
                   std::size_t& expired);
  // Records a re-send of e at now with the write mark of its copy.
  static void resent(inflightElem& e, std::int64_t now, std::uint64_t mark);

  // For a session taken over by a new connection: every write mark is forgotten (marks count
  // the bytes of one connection) and the window's elements are appended to out in the order
  // they entered it, for the caller to send again (a PUBLISH with DUP, or a PUBREL) and record
  // with resent. The queue is left as it is; promote moves it on as places free up.
  void resume(std::vector<inflightElem*>& out);

  // Puts an element back into the window under its own identifier (e.packet.MessageID), as a
  // restored session does; counted in the window's bytes. Nothing when the identifier is 0 or
  // taken.
  inflightElem* restore(inflightElem e);

  // See Backpressure above.
  bool congested(const OutboxLimits& limits) const;
  bool drained(const OutboxLimits& limits) const;
  bool givenUp() const { return givenUp_; }
  void giveUp() { givenUp_ = queue_ != nullptr; }
  // Whether a publisher waits for this outbox to drain: the owner checks drained after what
  // shrinks the queue only while this is set, and then wakes the publishers.
  bool watched() const { return watched_; }
  void watch(bool on) { watched_ = on; }

  inflightElem* find(std::uint16_t id);
  std::size_t inflight() const { return window_.size(); }
  std::size_t queued() const { return queue_ ? queue_->size() : 0; }
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return window_.empty() && !queue_; }

 private:
  static std::size_t sizeOf(const mqtt::PublishPacket& p);
  // Puts p into the window under a fresh identifier; the window has room.
  inflightElem* enter(mqtt::PublishPacket p, std::int64_t now);
  void erase(std::unordered_map<std::uint16_t, inflightElem>::iterator it);

  // Allocated with the first element, freed with the last: an idle client holds two pointers.
  util::LazyMap<std::unordered_map<std::uint16_t, inflightElem>> window_;
  std::unique_ptr<std::deque<mqtt::PublishPacket>> queue_;
  std::size_t bytes_ = 0;  // topic and payload of window and queue
  std::uint64_t entered_ = 0;
  std::uint16_t lastID_ = 0;
  bool givenUp_ = false;  // publishers no longer wait for this outbox to drain
  bool watched_ = false;
};

}  // namespace broker
