// A client's byte stream: plain TCP, TLS or WebSocket, all used the same way by the handshake
// and the read loop.
//
// Reading. Bytes are read in bulk into one buffer and decoded packet by packet (NextPacket);
// Fill waits for more. An idle connection holds no read buffer: a TCP or TLS connection waits
// for readability before it allocates one, and the buffer is freed whenever every byte in it
// has been decoded. Buffers grow only as bytes arrive; a packet whose announced size exceeds
// the maximum packet size is a read error before its body is read.
//
// Parking. A quiet TCP or TLS connection (silent for a moment after connecting, or its last wait
// for bytes lasted a second or more) waits for bytes outside Asio's reactor, in one epoll set
// per I/O context, so that an idle connection holds no reactor record and no pending
// operation. It is registered with the reactor again when bytes arrive or something is
// written to it.
//
// Deadlines. The read deadline (the connect time limit, then one and a half keep-alive
// intervals) and the linger of a closing connection are kept by one deadline wheel per I/O
// context instead of a timer per connection: a connection with a deadline sits in the wheel's
// slot of that time, and one timer per context wakes for the next non-empty slot. Deadlines
// pass at most one slot (kWheelTick) late, never early. When the read deadline passes the
// connection is closed and the pending read fails with "i/o timeout".
//
// Writing. Send and SendPublish may be called from any thread and never block: they queue the
// bytes and the connection's executor writes them, one write at a time, gathering everything
// queued meanwhile into the next write. A PUBLISH body is shared, not copied, unless it is
// small enough to be copied into the gathered buffer. Packets of one connection never
// interleave.
//
// WebSocket. After the upgrade the framing is this class's own (ws_frames.h): raw bytes are
// read into the read buffer and the frames' payloads unmasked in place into the MQTT byte
// stream, and every packet queued gets the header of one binary frame, so the frames of
// everything queued go out in one gathered write as plain TCP's packets do.
//
// Threads. Reads, the timer and the writes run on the connection's executor (one I/O thread).
// Other threads call only Send, SendPublish, QueuedBytes, Close, closing and the accessors of
// what is fixed when the connection is made (kind, KindName, executor, RemoteAddr); LocalAddr
// asks the socket and belongs to the executor like the reads.
//
// The transports: plain TCP (tcp.h, with the park set of park_set.h), TLS (tls.h) and
// WebSocket (websocket.h); the deadline wheel is in deadline_wheel.h.
#pragma once

#include "mqtt/codec.h"
#include "mqtt/packet.h"
#include "net/errors.h"
#include "net/ws_frames.h"
#include "util/error.h"
#include "util/guarded.h"

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

enum class ConnKind : std::uint8_t { Tcp, Tls, WebSocket };

struct ConnLimits {
  std::size_t maxPacketSize = mqtt::kDefaultMaxPacketSize;
  std::size_t maxQueueBytes = 8 * 1024 * 1024;  // unsent bytes above which QoS 0 PUBLISH is dropped
};

// Sockets and timers bound to one I/O context's executor: smaller than with the polymorphic
// executor, which matters with tens of thousands of idle connections.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Registers the connection counters (tarq_connections, tarq_connections_accepted_total,
// tarq_received_bytes_total, tarq_sent_bytes_total), so that they are scraped before the first
// connection.
void RegisterConnectionMetrics();

// Sums over every kind of connection since the start.
struct TrafficTotals {
  std::uint64_t accepted = 0;  // connections accepted
  std::uint64_t bytesIn = 0;   // MQTT bytes read
  std::uint64_t bytesOut = 0;  // MQTT bytes written
};
TrafficTotals Totals();

// How late a deadline may pass: the width of one slot of the deadline wheel.
inline constexpr std::chrono::milliseconds kWheelTick{50};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class ReadStatus { Packet, NeedMore, Error };
  enum class SendResult { Queued, Closed, Dropped };

  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnKind kind() const { return kind_; }
  // The kind as the read loop's debug line names it: "tcp", "tls" or "websocket".
  std::string_view KindName() const;
  Executor executor() const { return executor_; }

  // Address and port ("127.0.0.1:5000"); for WebSocket those of the upgrade request's peer.
  // The remote one is kept from the start (any thread). The local one is asked of the socket
  // (empty once it is closed), on the executor only: there the socket is closed and parked.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  virtual std::string LocalAddr() const = 0;

  // Completes the transport's own opening (TLS handshake, WebSocket upgrade). An error with
  // quiet set was already answered on the transport (an HTTP 400 or 404) and needs no log.
  virtual boost::asio::awaitable<util::Error> Start(bool& quiet);

  // Decodes the next packet from the bytes read so far. Error: the stream is malformed (err).
  // Until SetProtocol(5) packets are read as MQTT 3.1.1, except that a CONNECT of protocol
  // level 5 is read as MQTT 5 (its record carries the whole packet, ConnectPacket::V5); after
  // it every packet is read as MQTT 5 and given as its record (mqtt/adapt5.h), and an error
  // leaves the reason of the server's DISCONNECT in DecodeFault.
  ReadStatus NextPacket(mqtt::ControlPacket& out, util::Error& err);
  // On the executor, before the read loop reads on after the CONNECT.
  void SetProtocol(std::uint8_t level) { protocol_ = level; }
  std::uint8_t protocol() const { return protocol_; }
  // The MQTT 5 reason code of the last decoding error (0x81 malformed, 0x82 protocol error,
  // 0x95 packet too large); 0 before any.
  std::uint8_t DecodeFault() const { return decodeFault_; }
  // Reads more bytes. Returns the error of the read: net::Errc::eof ("EOF") when the peer
  // closed the stream, net::Errc::timeout ("i/o timeout") when the read deadline passed,
  // net::Errc::closed once the connection was closed here.
  boost::asio::awaitable<util::Error> Fill();

  // TCP and TLS connections (WebSocket over either too) can be read without a coroutine
  // waiting: TryFill reads what is there at once (wouldBlock: nothing was there) and
  // AsyncWaitReadable calls fn(arg) once bytes, the end of the stream or an error can be read,
  // holding no read buffer meanwhile (a plain function and its argument keep the pending wait
  // small). A connection that does not is read with Fill only.
  using ReadableFn = void (*)(std::shared_ptr<void> arg);
  virtual bool readsWithoutWaiting() const { return false; }
  util::Error TryFill(bool& wouldBlock);
  virtual void AsyncWaitReadable(ReadableFn fn, std::shared_ptr<void> arg);

  // Read deadline from now; zero clears it. On the connection's executor only.
  void SetReadDeadline(std::chrono::steady_clock::duration d);
  // The largest packet from now on (a larger one is a read error, Errc::tooLarge, as soon as its
  // length is known), and the bytes the read buffer holds now. On the executor only.
  void SetMaxPacketSize(std::size_t n) { limits_.maxPacketSize = n; }
  std::size_t ReadBufferBytes() const { return rcap_; }

  // Queues one encoded packet. droppable marks a QoS 0 PUBLISH, which is dropped (Dropped)
  // while the unsent bytes exceed the queue limit. mark, when given, receives the write mark of
  // the packet: the count of bytes queued on this connection up to its end.
  SendResult Send(std::string bytes, bool droppable = false, std::uint64_t* mark = nullptr);
  // Queues packets gathered into one buffer, size bytes of packets in all; on a framed
  // connection each of them already carries its own frame header (WsBinaryHeader).
  SendResult SendGathered(std::string bytes, std::size_t size, bool droppable);
  // Whether each packet written goes out in a WebSocket frame of its own. Set by the upgrade,
  // before the connection carries any packet.
  bool framed() const { return framedOut_; }
  // Queues a PUBLISH made of a shared body and its per-delivery header.
  SendResult SendPublish(std::shared_ptr<const mqtt::PublishBody> body, const mqtt::PublishHeader& hdr, bool droppable,
                         std::uint64_t* mark = nullptr);
  // Bytes queued and not yet written.
  std::size_t QueuedBytes() const;
  // Whether a write is queued or in progress; false once a closing connection has written
  // everything (or given up) and closed.
  bool writing() const;
  // Whether everything queued up to a write mark has been written to the transport.
  bool Written(std::uint64_t mark) const { return written_.load(std::memory_order_acquire) >= mark; }

  // Back-pressure on a peer that does not read: while more than the queue limit is unsent
  // (and the connection is not closing), Backlogged is true and the reader of this connection
  // stops reading; AsyncWaitDrained calls fn(arg) on the executor once the unsent bytes are at
  // most half the limit, or the connection is closing (at once when that is so already). One
  // waiter at a time.
  bool Backlogged() const;
  void AsyncWaitDrained(ReadableFn fn, std::shared_ptr<void> arg);

  // Stops reading, writes what is queued (for at most a few seconds) and closes. Any thread;
  // later calls have no effect.
  void Close();
  bool closing() const;

 protected:
  Connection(ConnKind kind, Executor ex, ConnLimits limits);

  // One queued piece: encoded bytes, or a shared PUBLISH written as bytes (its WebSocket frame
  // header, if any), head, topic, id, payload.
  struct Chunk {
    std::string bytes;
    std::shared_ptr<const mqtt::PublishBody> body;
    mqtt::PublishHeader hdr{};
    std::size_t size() const;
  };

  // Largest single read, and the most bytes gathered into one queued buffer.
  static constexpr std::size_t kMaxRead = 256 * 1024;
  static constexpr std::size_t kMaxCoalesced = 64 * 1024;

  // Runs a readiness callback later on ex, as a wait that ended at once would.
  static void callLater(const Executor& ex, ReadableFn fn, std::shared_ptr<void> arg);

  // Transport hooks, on the executor.
  // Reads what is available into the read buffer (reserve / commit); returns the error.
  virtual boost::asio::awaitable<boost::system::error_code> readSome() = 0;
  // A read that does not wait (TCP and TLS): bytes read, or would_block.
  virtual std::size_t readNow(boost::system::error_code& ec);
  // Writes the chunks in writing_ and calls writeDone with the outcome.
  virtual void startWrite() = 0;
  // Closes the transport at once; pending operations complete with errors.
  virtual void closeTransport() = 0;
  // Whether ec ends the stream the way a closed stream does (reported as net::Errc::eof).
  virtual bool endOfStream(const boost::system::error_code& ec) const;

  // Read buffer: at least n free bytes after the data; returns where they start.
  std::uint8_t* reserve(std::size_t n);
  void commit(std::size_t n);  // n bytes were read into the reserved space
  std::size_t readHint() const { return needed_; }
  ReadStatus nextPacket5(mqtt::ControlPacket& out, util::Error& err);

  // From now on the stream is framed as WebSocket (see ws_frames.h); leftover holds raw bytes
  // read past the upgrade request. On the executor, before anything is queued.
  void startFraming(std::string_view leftover);

  void writeDone(const boost::system::error_code& ec);
  // Called on the executor when the write queue has run empty (not when closing).
  virtual void writeIdle() {}
  // Calls parkDue on the executor at time at (at most one wheel slot later).
  void scheduleParkCheck(std::chrono::steady_clock::time_point at);
  virtual void parkDue() {}
  bool transportClosed() const { return transportClosed_; }
  // Closes the transport at once (closeTransport) and fails the pending read.
  void hardClose();

  // The error of a failed transport operation: Errc::eof for an end of stream, else its text.
  util::Error transportError(const boost::system::error_code& ec) const;
  // The outcome of a read that ended with ec: none, or the error to report (the read deadline
  // passed, the connection was closed here, a write failed, or ec's own).
  util::Error readError(boost::system::error_code ec);

  void setRemoteAddr(const boost::asio::ip::tcp::endpoint& remote);
  static std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

  std::vector<Chunk> writing_;  // the chunks of the write in progress (executor only)

 private:
  friend class DeadlineWheel;

  SendResult queue(Chunk c, std::size_t size, bool droppable, std::uint64_t* mark);
  // Copies small encoded bytes into the gathered buffer at the end of the queue.
  SendResult queueBytes(std::string_view bytes, std::size_t size, bool droppable, std::uint64_t* mark);
  template <class Place>
  SendResult enqueue(std::size_t size, bool droppable, std::uint64_t* mark, Place&& place);
  // Queues server frames the reader produced (pong, close answer): already framed, and counted
  // as no MQTT bytes.
  void queueControl(std::string frames);
  // The end of a framed stream (close frame, unmasked frame, framing error), once reached.
  util::Error framedEnd() const;
  struct sendQueue;
  // Hands the drain waiter (if any) to the executor.
  void releaseDrainWaiter(sendQueue& q);
  void flush();
  // Queues the close frame that answers a WebSocket stream the client ended, once; true when
  // it was queued. On the connection's executor.
  bool queueCloseAnswer(sendQueue& q);
  void armTimer(std::chrono::steady_clock::time_point at);
  void disarmTimer();
  void onTimer();
  void releaseReadBuffer();

  // The small fields first, packed together.
  ConnKind kind_;
  // Set before the connection is shared: packets are framed as WebSocket binary frames.
  bool framedOut_ = false;
  std::uint8_t protocol_ = 4;
  std::uint8_t decodeFault_ = 0;
  // Executor only.
  bool timedOut_ = false;
  bool transportClosed_ = false;
  std::uint16_t wheelSlot_ = 0;  // the wheel slot it sits in, while timerAt_ is set

  Executor executor_;
  ConnLimits limits_;
  std::string remoteAddr_;

  // Read side (executor only). Packets are at most 256 MiB, so 32-bit offsets do. The MQTT
  // bytes not yet decoded are [rbeg_, rend_); on WebSocket, raw bytes not yet unframed follow
  // them up to rraw_ (elsewhere rraw_ == rend_).
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::uint32_t rcap_ = 0, rbeg_ = 0, rend_ = 0, rraw_ = 0;
  std::uint32_t needed_ = 0;        // size of the packet being read, once its header is known
  std::unique_ptr<WsReader> wsIn_;  // WebSocket only: the frame decoder

  // Deadlines (executor only). timerAt_ is the time of the wheel slot the connection sits in
  // (max: none); while it sits there, wheelHold_ keeps it alive, as a pending timer wait would.
  std::chrono::steady_clock::time_point readDeadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point lingerDeadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point parkCheckAt_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_ = std::chrono::steady_clock::time_point::max();
  Connection* wheelPrev_ = nullptr;
  Connection* wheelNext_ = nullptr;
  std::shared_ptr<Connection> wheelHold_;

  // The write queue, reachable only through its lock (qmu_).
  struct drainWaiter {
    ReadableFn fn;
    std::shared_ptr<void> arg;
  };
  struct sendQueue {
    std::vector<Chunk> pending;
    std::size_t pendingBytes = 0;
    std::size_t writingBytes = 0;
    std::uint64_t queued = 0;  // bytes ever queued: the write mark of the last packet
    const boost::system::error_category* writeErrorCat = nullptr;
    std::unique_ptr<drainWaiter> waiter;  // allocated only while a reader waits
    int writeErrorValue = 0;              // the first write error (with writeErrorCat), kept in two parts for size
    bool writeActive = false;
    bool closing = false;
    bool closeAnswered = false;  // the WebSocket close answer is queued
  };
  mutable util::Guarded<sendQueue> qmu_;
  std::atomic<std::uint64_t> written_{0};  // bytes ever written (executor writes, anyone reads)
};

}  // namespace net
