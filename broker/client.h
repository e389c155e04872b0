// One connected MQTT client: its connection, the facts of its CONNECT, its subscriptions and
// its QoS bookkeeping. Created by the handshake, torn down once by Close.
//
// Every field shared between tasks is reachable only through its lock (util::Guarded): link
// (the connection, the closed mark and the will), subMap, awaitingRel and inflight; retryArmed is
// an atomic flag.
// Locks, always in this order where two are held: subMap before the topic store's smu;
// inflight before link. Writes only queue bytes on the connection and never block: the QoS 1
// and 2 deliveries and their acknowledgements are queued while inflight is held, so that the
// order of the window is the order on the wire; nothing is written while smu or rmu is held,
// nothing that can close a client runs while inflight is held, and no task holds the link of
// two clients.
#pragma once

#include "broker/broker.h"
#include "broker/errors.h"
#include "broker/outbox.h"
#include "util/guarded.h"
#include "util/locks.h"
#include "util/lazy.h"
#include "mqtt/packet.h"
#include "mqtt/reason_code.h"
#include "util/error.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace broker {

struct subscription;

// What an idle client keeps of its CONNECT: the password is checked and dropped, the local
// address is asked of the connection when wanted.
struct info {
  std::string clientID;
  std::string username;
  std::string remoteIP;
  std::uint16_t keepalive = 0;
  std::uint8_t protocolVersion = 0;  // of the CONNECT: 3 is MQTT 3.1, 4 is MQTT 3.1.1, 5 is MQTT 5
  // No session outlives the connection: clean session 1, or (MQTT 5) a Session Expiry Interval 0.
  bool cleanSession = true;
  // A session held under the identifier is discarded at CONNECT: clean session 1, or (MQTT 5)
  // Clean Start 1.
  bool cleanStart = true;
  // MQTT 5: the client asked for no Reason String or User Property in what it is sent
  // (Request Problem Information 0).
  bool noProblemInfo = false;
  // MQTT 5: the QoS 1 and 2 messages the client allows in flight towards it (Receive Maximum;
  // 0: no bound of its own). The rest of what an MQTT 5 client agreed at CONNECT is in Terms5.
  std::uint16_t receiveMax = 0;
};

// What an MQTT 5 client agreed at CONNECT beyond info, kept in the client's rare part (an idle
// client of MQTT 3.1.1 holds none of it).
struct Terms5 {
  std::uint32_t maxPacketSize = 0;  // the largest packet the client takes (0: no bound)
  std::uint32_t sessionExpiry = 0;  // the session's interval as granted, seconds (0xFFFFFFFF: never)
  std::uint32_t willDelay = 0;      // the will's Will Delay Interval, seconds
};

class session;

class client : public std::enable_shared_from_this<client> {
 public:
  // will: the will message of the CONNECT, if any.
  client(std::shared_ptr<Broker> b, std::shared_ptr<Connection> c, broker::info i,
         std::shared_ptr<const mqtt::PublishPacket> will = nullptr);
  ~client();

  // Fills info.remoteIP from the connection's remote address.
  void init();
  // Reads packets and submits each to the client's worker until the connection ends, the
  // client sends DISCONNECT or is closed. Runs on the connection's I/O thread.
  boost::asio::awaitable<void> readLoop();
  // Writes one packet (queued on the connection, sent asynchronously; never blocks). Returns
  // Errc::connectionLost ("连接丢失") when the client has no connection any more,
  // net::Errc::closed while the connection is closing, and Errc::droppedQos0 (kDroppedQos0)
  // when a QoS 0 PUBLISH was dropped because the client's unsent bytes exceed
  // maxClientQueueBytes (counted in counters::droppedQos0() and logged here; every other packet is
  // queued whatever the backlog), Errc::unencodable (kUnencodable), with nothing written, for a
  // packet MQTT cannot carry, and Errc::writeFault when a fault (out of memory) kept the packet
  // from being queued.
  util::Error WritePacket(const mqtt::ControlPacket& packet);
  // WritePacket without the close: a lost connection is reported (Errc::connectionLost) and the
  // caller calls Close once it holds no lock of this client. mark, when given, receives the
  // write mark of the packet (Connection::Written tells when it is on the wire). For writes
  // made under the lock of inflight.
  util::Error queueWrite(const mqtt::ControlPacket& packet, std::uint64_t* mark = nullptr);
  void Close();
  // Close, after a DISCONNECT with reason when the client speaks MQTT 5 (nothing for MQTT 3.1.1,
  // which has no server DISCONNECT).
  void closeWith(mqtt::ReasonCode reason);
  // MQTT 5: sets and reads the terms of the CONNECT (see Terms5); all zero for MQTT 3.1.1.
  void setTerms5(const Terms5& t);
  Terms5 terms5() const;
  // The DISCONNECT of reason for this MQTT 5 client, with its Reason String (see reasonStrings).
  mqtt::DisconnectPacket disconnectPacket(mqtt::ReasonCode reason) const;
  bool closed() const;
  // Whether Close has run to its end.
  bool closeEnded() const;
  // Calls done once Close has run to its end (the session parked or the subscriptions removed,
  // the offline announcement and the will published), on the thread that ends it; returns false
  // without calling it when that has happened already.
  bool whenClosed(std::function<void()> done);

  // Dispatch and protocol flows (run on the client's worker).
  void ProcessPing();
  void ProcessPublish(mqtt::PublishPacket packet);
  void ProcessPubMessage(const mqtt::PublishPacket& packet);
  void ProcessSubscribe(const mqtt::SubscribePacket& packet);
  void ProcessUnSubscribe(const mqtt::UnsubscribePacket& packet);
  // The bridge failed to keep an acknowledgeable PUBLISH: counted, logged, and the client is
  // closed unacknowledged so that it sends the message again.
  void storeFailed(std::uint16_t messageID, const util::Error& err);
  util::Error registerPublishMsgID(std::uint16_t messageID);
  util::Error pubRel(std::uint16_t messageID);
  bool isAwaitingFull() const;

  // Outbound delivery and retry.
  void ensureRetryTimer(std::int64_t interval = 0);  // 0: the retry interval
  void resetRetryTimer();
  void retryDelivery();

  // The state that goes with the connection. Writes to the connection are queued under its
  // lock, so the packets of two writers never interleave.
  struct linkState {
    // What few clients have: allocated only for a client with a will, one whose close is
    // awaited, or one of MQTT 5.
    struct rare {
      std::shared_ptr<const mqtt::PublishPacket> will;  // [MQTT-3.14.4-3] dropped by a DISCONNECT
      std::vector<std::function<void()>> closeWaiters;  // called when Close has ended
      // As a subscriber: the publishers held back until this client's outbox drains.
      std::vector<std::weak_ptr<client>> drainWaiters;
      // As a publisher: the subscriber it is held back for (see holdBackFor), and the number of
      // its wait, so that the time limit of an ended wait cannot end a later one.
      std::weak_ptr<client> waitingFor;
      std::uint32_t waitSeq = 0;
      // MQTT 5: what the client agreed at CONNECT (sessionExpiry as a DISCONNECT changed it),
      // and the topic aliases it set up on this connection, by alias (the read loop's).
      Terms5 terms;
      std::vector<std::string> aliases;
    };
    std::shared_ptr<Connection> conn;  // none once closed
    std::unique_ptr<rare> extra;       // the will and the close waiters, when there are any
    bool closed = false;               // Close has begun
    bool closeEnded = false;           // and has run to its end
  };
  // Inbound QoS 2 identifiers awaiting PUBREL, each with its time of acceptance (milliseconds
  // since the Unix epoch), and whether the sweep timer that expires entries 20 s after
  // acceptance is armed (the pending timer owns itself until it fires).
  struct awaitingRelState {
    util::LazyMap<std::unordered_map<std::uint16_t, std::int64_t>> ids;
    bool sweepArmed = false;
    std::uint16_t max = 0;  // the most ids held at once, 0 for no bound
  };
  using SubMap = util::LazyMap<std::map<std::string, std::shared_ptr<subscription>>>;

  // Every idle client holds one of these: the guarded groups keep their locks in their own
  // padding (util::Guarded).
  std::weak_ptr<Broker> broker;
  broker::info info;  // set before the client is shared; read-only afterwards

  mutable util::Guarded<linkState> link;
  util::Guarded<SubMap, util::SharedMutex> subMap;
  util::Guarded<awaitingRelState, util::SharedMutex> awaitingRel;
  // Outbound QoS 1 and 2 deliveries: the in-flight window and the queue behind it.
  util::Guarded<Outbox, util::SharedMutex> inflight;
  std::uint32_t connectedAt = 0;  // seconds since the Unix epoch; set before the client is shared
  // Set by Close and by a DISCONNECT read from the connection; ends the read loop.
  std::atomic<bool> cancelled{false};
  // Set while this client, as a publisher, is held back for a congested subscriber (see
  // holdBackFor); its read loop stops before it reads on, and is started again by whoever ends
  // the wait.
  std::atomic<bool> heldBack{false};
  // Whether the one-shot retry timer is armed (the pending timer owns itself until it fires).
  std::atomic<bool> retryArmed{false};
  // The session of a clean-session-0 client (none with clean session 1); set before the client
  // is shared.
  std::shared_ptr<session> sess;

  // Backpressure (see Outbox, Backpressure): called on this client's worker when a message it
  // published found subscriber's outbox congested. The read loop stops reading until that outbox
  // drains, the subscriber goes or is itself held back, or publisherPauseMs pass (then the
  // subscriber is given up on). Nothing when publisherPauseMs is 0 or the subscriber is this
  // client (its acknowledgements come through the same read loop). The publisher waits as a
  // waiter registered with the subscriber, which wakes it; nothing polls.
  void holdBackFor(const Broker& b, std::shared_ptr<client> subscriber);
  using HeldBack = std::vector<std::weak_ptr<client>>;
  // With this client's inflight held, after its outbox shrank: when a publisher waits for it and
  // it is drained now, the waiting publishers, to be woken (wakeHeldBack) once the lock is free.
  HeldBack takeHeldBackIfDrained(Outbox& box, const OutboxLimits& limits);
  // Ends the waits of these publishers for this client and starts their read loops again.
  void wakeHeldBack(HeldBack publishers);

 private:
  util::Error queueWrite5(const mqtt::ControlPacket& packet, std::uint64_t* mark);
  // Working lists of the client's own worker, reused from packet to packet; no lock.
  util::LazyVector<std::vector<std::shared_ptr<subscription>>> subs;
  util::LazyVector<std::vector<std::uint8_t>> qoss;

  // What Close does once the connection is closed: the bridge, the registry, the session or the
  // subscriptions, the offline announcement and the will.
  void closeRest();
  // The read loop's side of holdBackFor: registers this client with the subscriber and arms the
  // time limit; true when the loop is to stop (it is started again when the wait ends), false
  // when there is nothing to wait for.
  bool beginHoldBack(Connection& cn, Broker& b);
  // The time limit of wait seq passed: the subscriber is given up on.
  void holdBackExpired(std::uint32_t seq);
  // Takes the publishers waiting for this client (under the lock of link).
  HeldBack takeHeldBack();
  // Ends this publisher's wait for sub (when it is still that one; none: whatever it waits
  // for), and only wait seq when given; true when it did.
  bool endHoldBack(const client* sub, const std::uint32_t* seq = nullptr);
};

// The error WritePacket returns for a QoS 0 PUBLISH dropped for a full send queue.
inline constexpr const char* kDroppedQos0 = "客户端发送队列已满，丢弃 QoS 0 消息";
// The error WritePacket returns for a packet that MQTT cannot carry (a topic or other text of
// more than 65535 bytes, a packet above the largest remaining length).
inline constexpr const char* kUnencodable = "数据包无法编码: 文本超过65535字节或数据包过大";

// The DISCONNECT the read loop submits on the client's behalf when its connection fails.
extern const mqtt::ControlPacket DisconnectedPacket;

// Runs one work item on the client's worker: the debug line, field validation, dispatch.
void ProcessMessage(Message& msg);
void ProcessPacket(client& c, mqtt::ControlPacket& packet);
// Runs the packets of one read in order, as one work item; stops once one of them has closed
// the client.
void ProcessPackets(client& c, std::vector<mqtt::ControlPacket>& packets);

// Publishes the will of the client described by i (the provider is asked again), and retains it
// when it says so.
void publishWill(Broker& b, const broker::info& i, const mqtt::PublishPacket& will);

// The host of "host:port" or "[v6]:port"; empty when the text is not of that form.
std::string hostOf(const std::string& addr);

}  // namespace broker
