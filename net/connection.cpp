// The transport-independent half of Connection: the read buffer, the deadlines, the write queue
// and closing.
#include "net/connection.h"

#include "mqtt/adapt5.h"
#include "mqtt/codec5.h"

#include "net/deadline_wheel.h"

#include "metrics/metrics.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
// How long a closing connection may take to write what is still queued.
constexpr auto kLinger = std::chrono::seconds(5);
// A PUBLISH whose topic and payload are at most this long is copied into the gathered buffer
// instead of being written from its shared body.
constexpr std::size_t kCopyPublishBelow = 512;
// Encoded packets up to this size are copied into the gathered buffer; larger ones are queued as
// they are, without a copy.
constexpr std::size_t kCopyBytesBelow = 4096;

// Gathered buffers are reused. A buffer that has been written goes back to a small cache of the
// writing thread, and the next buffer gathered on that thread takes it: a busy connection then
// neither allocates a buffer per write nor copies a buffer that grows. Buffers are made with
// their full size at once and never grow. The first buffer of a write is small, so that a quiet
// connection's single packet does not take a large one; the next ones have the size of a whole
// gathered write.
constexpr std::size_t kFirstBuffer = 1000;  // within the sizes malloc keeps per thread
constexpr std::size_t kCachedBuffers = 4;
struct bufferCache {
  std::vector<std::string> small, large;
};
thread_local bufferCache tFreeBuffers;

std::string takeBuffer(std::size_t capacity) {
  std::vector<std::string>& free = capacity == kFirstBuffer ? tFreeBuffers.small : tFreeBuffers.large;
  if (!free.empty()) {
    std::string b = std::move(free.back());
    free.pop_back();
    return b;
  }
  std::string b;
  b.reserve(capacity);
  return b;
}

void recycleBuffer(std::string& b, std::size_t largeCapacity) {
  std::vector<std::string>* free = b.capacity() == kFirstBuffer    ? &tFreeBuffers.small
                                   : b.capacity() == largeCapacity ? &tFreeBuffers.large
                                                                   : nullptr;
  if (!free || free->size() >= kCachedBuffers) return;
  b.clear();
  free->push_back(std::move(b));
}

// The counters of one kind of connection (one kind of listener).
struct kindCounters {
  metrics::Gauge* open;
  metrics::Counter* accepted;
  metrics::Counter* bytesIn;
  metrics::Counter* bytesOut;
};

const kindCounters& countersOf(ConnKind k) {
  static const std::array<kindCounters, 3> all = [] {
    std::array<kindCounters, 3> a{};
    const char* names[3] = {"tcp", "tls", "ws"};
    auto& r = metrics::Default();
    for (int i = 0; i < 3; ++i) {
      const metrics::Labels l = {{"listener", names[i]}};
      a[i].open = &r.gauge("tarq_connections", "MQTT connections open now, by listener.", l);
      a[i].accepted = &r.counter("tarq_connections_accepted_total", "MQTT connections accepted, by listener.", l);
      a[i].bytesIn = &r.counter("tarq_received_bytes_total",
                                "MQTT bytes read from clients (inside TLS and WebSocket framing), by listener.", l);
      a[i].bytesOut = &r.counter("tarq_sent_bytes_total",
                                 "MQTT bytes written to clients (inside TLS and WebSocket framing), by listener.", l);
    }
    return a;
  }();
  return all[static_cast<std::size_t>(k)];
}
}  // namespace

void RegisterConnectionMetrics() { countersOf(ConnKind::Tcp); }

TrafficTotals Totals() {
  TrafficTotals t;
  for (ConnKind k : {ConnKind::Tcp, ConnKind::Tls, ConnKind::WebSocket}) {
    const auto& c = countersOf(k);
    t.accepted += c.accepted->Value();
    t.bytesIn += c.bytesIn->Value();
    t.bytesOut += c.bytesOut->Value();
  }
  return t;
}

void Connection::callLater(const Executor& ex, ReadableFn fn, std::shared_ptr<void> arg) {
  asio::post(ex, [fn, arg = std::move(arg)]() mutable { fn(std::move(arg)); });
}

Connection::Connection(ConnKind kind, Executor ex, ConnLimits limits) : kind_(kind), executor_(ex), limits_(limits) {
  const auto& c = countersOf(kind_);
  c.accepted->Add();
  c.open->Add();
}

Connection::~Connection() {
  if (!transportClosed_) countersOf(kind_).open->Sub();
}

std::string Connection::endpointText(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string_view Connection::KindName() const {
  switch (kind_) {
    case ConnKind::Tcp: return "tcp";
    case ConnKind::Tls: return "tls";
    case ConnKind::WebSocket: return "websocket";
  }
  return "tcp";
}

void Connection::setRemoteAddr(const asio::ip::tcp::endpoint& remote) { remoteAddr_ = endpointText(remote); }

asio::awaitable<util::Error> Connection::Start(bool& quiet) {
  quiet = false;
  co_return util::Error{};
}

std::size_t Connection::Chunk::size() const {
  if (!body) return bytes.size();
  return bytes.size() + hdr.headLen + body->TopicName.size() + hdr.idLen + body->Payload.size();
}

// ---- reading ----

void Connection::releaseReadBuffer() {
  rbuf_.reset();
  rcap_ = rbeg_ = rend_ = rraw_ = 0;
}

void Connection::commit(std::size_t n) {
  if (!wsIn_) {
    rend_ += static_cast<std::uint32_t>(n);
    rraw_ = rend_;
    if (n) countersOf(kind_).bytesIn->Add(n);
    return;
  }
  rraw_ += static_cast<std::uint32_t>(n);
  std::string reply;
  const std::size_t payload = wsIn_->Decode(rbuf_.get(), rend_, rraw_, reply);
  if (payload) countersOf(kind_).bytesIn->Add(payload);
  if (!reply.empty()) queueControl(std::move(reply));
}

void Connection::startFraming(std::string_view leftover) {
  wsIn_ = std::make_unique<WsReader>();
  framedOut_ = true;
  if (leftover.empty()) return;
  std::memcpy(reserve(leftover.size()), leftover.data(), leftover.size());
  commit(leftover.size());
}

util::Error Connection::framedEnd() const {
  if (!wsIn_) return {};
  switch (wsIn_->ended()) {
    case WsReader::End::None: return {};
    case WsReader::End::Closed:
    case WsReader::End::Unmasked: return util::Error(Errc::eof, "EOF");
    case WsReader::End::Error: break;
  }
  return util::Error(wsIn_->error());
}

std::uint8_t* Connection::reserve(std::size_t n) {
  const std::size_t used = rraw_ - rbeg_;
  if (rcap_ - rraw_ >= n) return rbuf_.get() + rraw_;
  if (rbeg_ > 0 && rcap_ - used >= n) {
    std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, used);
    rend_ -= rbeg_;
    rbeg_ = 0;
    rraw_ = static_cast<std::uint32_t>(used);
    return rbuf_.get() + rraw_;
  }
  // Grow geometrically, but not past the packet being read when its size is known.
  std::size_t cap = std::max<std::size_t>(used + n, std::size_t{rcap_} * 2);
  if (needed_ > 0) cap = std::max<std::size_t>(used + n, std::min<std::size_t>(cap, needed_));
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (used) std::memcpy(fresh.get(), rbuf_.get() + rbeg_, used);
  rbuf_ = std::move(fresh);
  rcap_ = static_cast<std::uint32_t>(cap);
  rend_ -= rbeg_;
  rbeg_ = 0;
  rraw_ = static_cast<std::uint32_t>(used);
  return rbuf_.get() + rraw_;
}

Connection::ReadStatus Connection::NextPacket(mqtt::ControlPacket& out, util::Error& err) {
  if (rbeg_ == rend_) {
    if (rend_ == rraw_) releaseReadBuffer();
    return ReadStatus::NeedMore;
  }
  if (protocol_ == mqtt::v5::kProtocolLevel) return nextPacket5(out, err);
  mqtt::DecodeResult r = mqtt::Decode({rbuf_.get() + rbeg_, rend_ - rbeg_}, limits_.maxPacketSize);
  switch (r.status) {
    case mqtt::DecodeResult::Status::Packet:
      if (auto* cp = std::get_if<mqtt::ConnectPacket>(&r.packet);
          cp && cp->ProtocolName == "MQTT" && cp->ProtocolVersion == mqtt::v5::kProtocolLevel) {
        // The level is known now: the same bytes again, as MQTT 5.
        return nextPacket5(out, err);
      }
      out = std::move(r.packet);
      rbeg_ += static_cast<std::uint32_t>(r.consumed);
      needed_ = 0;
      if (rbeg_ == rend_ && rend_ == rraw_) releaseReadBuffer();
      return ReadStatus::Packet;
    case mqtt::DecodeResult::Status::NeedMore:
      needed_ = static_cast<std::uint32_t>(r.packetSize);
      return ReadStatus::NeedMore;
    case mqtt::DecodeResult::Status::Error:
      err = r.packetSize > limits_.maxPacketSize ? util::Error(Errc::tooLarge, r.error) : util::Error(r.error);
      return ReadStatus::Error;
  }
  return ReadStatus::NeedMore;
}

Connection::ReadStatus Connection::nextPacket5(mqtt::ControlPacket& out, util::Error& err) {
  mqtt::v5::DecodeResult r = mqtt::v5::Decode({rbuf_.get() + rbeg_, rend_ - rbeg_}, limits_.maxPacketSize);
  switch (r.status) {
    case mqtt::v5::DecodeResult::Status::Decoded: {
      std::optional<mqtt::v5::AdaptFault> fault;
      if (auto* c = std::get_if<mqtt::v5::Connect>(&r.packet); c && protocol_ != mqtt::v5::kProtocolLevel) {
        out = mqtt::v5::ConnectRecord(std::move(*c));
      } else {
        using namespace std::chrono;
        const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        fault = mqtt::v5::FromV5(std::move(r.packet), now, out);
      }
      if (fault) {
        decodeFault_ = static_cast<std::uint8_t>(fault->reason);
        err = util::Error(fault->text);
        return ReadStatus::Error;
      }
      rbeg_ += static_cast<std::uint32_t>(r.consumed);
      needed_ = 0;
      if (rbeg_ == rend_ && rend_ == rraw_) releaseReadBuffer();
      return ReadStatus::Packet;
    }
    case mqtt::v5::DecodeResult::Status::NeedMore:
      needed_ = static_cast<std::uint32_t>(r.packetSize);
      return ReadStatus::NeedMore;
    case mqtt::v5::DecodeResult::Status::Error:
      decodeFault_ = static_cast<std::uint8_t>(r.reason);
      err = r.reason == mqtt::ReasonCode::PacketTooLarge ? util::Error(Errc::tooLarge, r.error) : util::Error(r.error);
      return ReadStatus::Error;
  }
  return ReadStatus::NeedMore;
}

asio::awaitable<util::Error> Connection::Fill() {
  if (util::Error end = framedEnd()) co_return end;
  error_code ec;
  if (!transportClosed_) ec = co_await readSome();
  co_return readError(ec);
}

util::Error Connection::TryFill(bool& wouldBlock) {
  wouldBlock = false;
  if (util::Error end = framedEnd()) return end;
  error_code ec;
  if (!transportClosed_) {
    readNow(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      wouldBlock = true;
      return {};
    }
  }
  return readError(ec);
}

std::size_t Connection::readNow(error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

void Connection::AsyncWaitReadable(ReadableFn fn, std::shared_ptr<void> arg) {
  callLater(executor_, fn, std::move(arg));
}

// The outcome of a read: none, or the text the read loop logs. After a failed read nothing more
// comes from this connection.
util::Error Connection::readError(error_code ec) {
  if (!ec && !transportClosed_) return {};
  if (rbeg_ == rend_) releaseReadBuffer();
  if (timedOut_) return util::Error(Errc::timeout, "i/o timeout");
  {
    auto q = qmu_.lock();
    if (q->writeErrorValue) return transportError(error_code(q->writeErrorValue, *q->writeErrorCat));
  }
  if (!ec) ec = asio::error::operation_aborted;
  if (transportClosed_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor))
    return util::Error(Errc::closed, "use of closed network connection");
  return transportError(ec);
}

util::Error Connection::transportError(const error_code& ec) const {
  if (endOfStream(ec)) return util::Error(Errc::eof, "EOF");
  return util::Error(ec.message());
}

bool Connection::endOfStream(const error_code& ec) const { return ec == asio::error::eof; }

// ---- deadlines ----

void Connection::SetReadDeadline(Clock::duration d) {
  readDeadline_ = d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
  if (readDeadline_ == Clock::time_point::max() && lingerDeadline_ == Clock::time_point::max() &&
      parkCheckAt_ == Clock::time_point::max()) {
    // Nothing to wait for: leave the wheel rather than stay until the slot comes round.
    disarmTimer();
    return;
  }
  armTimer(readDeadline_);
}

// The wheel holds the connection for the earliest of the read deadline, the linger deadline and
// the park check.
// Moving a deadline later leaves it where it is: when its slot comes, onTimer places it anew.
void Connection::armTimer(Clock::time_point at) {
  if (transportClosed_ || at == Clock::time_point::max() || at >= timerAt_) return;
  timerAt_ = at;
  DeadlineWheel::of(executor_).schedule(*this);
}

void Connection::disarmTimer() {
  if (timerAt_ == Clock::time_point::max()) return;
  timerAt_ = Clock::time_point::max();
  // The reference the wheel held goes when this returns; the caller holds another.
  std::shared_ptr<Connection> hold = DeadlineWheel::of(executor_).remove(*this);
}

// Called by the wheel once timerAt_ has passed (timerAt_ is then max again).
void Connection::onTimer() {
  if (transportClosed_) return;
  const auto now = Clock::now();
  if (now >= lingerDeadline_) {
    hardClose();
    return;
  }
  if (now >= readDeadline_) {
    timedOut_ = true;
    if (protocol_ == mqtt::v5::kProtocolLevel) {
      // An MQTT 5 client is told why: DISCONNECT, Keep Alive timeout (0x8D), then the close
      // that writes what is queued.
      decodeFault_ = 0;
      Send(std::string("\xe0\x01\x8d", 3));
      Close();
      return;
    }
    hardClose();
    return;
  }
  if (now >= parkCheckAt_) {
    parkCheckAt_ = Clock::time_point::max();
    parkDue();
  }
  armTimer(std::min({readDeadline_, lingerDeadline_, parkCheckAt_}));
}

void Connection::scheduleParkCheck(Clock::time_point at) {
  parkCheckAt_ = at;
  armTimer(at);
}

// ---- writing ----

// Admits size bytes to the queue (refused while closing; a droppable packet is dropped while
// the unsent bytes exceed the limit), lets place put them into the pending queue, and starts a write
// when none is under way.
template <class Place>
Connection::SendResult Connection::enqueue(std::size_t size, bool droppable, std::uint64_t* mark, Place&& place) {
  bool start = false;
  {
    auto q = qmu_.lock();
    if (q->closing) return SendResult::Closed;
    if (droppable && q->pendingBytes + q->writingBytes > limits_.maxQueueBytes) return SendResult::Dropped;
    q->queued += size;
    if (mark) *mark = q->queued;
    place(q->pending);
    q->pendingBytes += size;
    if (!q->writeActive) start = q->writeActive = true;
  }
  if (start) asio::post(executor_, [self = shared_from_this()] { self->flush(); });
  return SendResult::Queued;
}

Connection::SendResult Connection::queue(Chunk c, std::size_t size, bool droppable, std::uint64_t* mark) {
  if (!c.body && c.bytes.size() <= kCopyBytesBelow) return queueBytes(c.bytes, size, droppable, mark);
  return enqueue(size, droppable, mark, [&](std::vector<Chunk>& pending) { pending.push_back(std::move(c)); });
}

Connection::SendResult Connection::queueBytes(std::string_view bytes, std::size_t size, bool droppable,
                                              std::uint64_t* mark) {
  return enqueue(size, droppable, mark, [&](std::vector<Chunk>& pending) {
    if (pending.empty() || pending.back().body ||
        pending.back().bytes.size() + bytes.size() > pending.back().bytes.capacity()) {
      const std::size_t cap = pending.empty() && bytes.size() <= kFirstBuffer ? kFirstBuffer : kMaxCoalesced;
      pending.push_back(Chunk{takeBuffer(cap), nullptr, {}});
    }
    pending.back().bytes.append(bytes);
  });
}

Connection::SendResult Connection::Send(std::string bytes, bool droppable, std::uint64_t* mark) {
  const std::size_t n = bytes.size();
  if (framedOut_) {
    std::uint8_t head[kWsMaxHeader];
    bytes.insert(0, reinterpret_cast<const char*>(head), WsBinaryHeader(n, head));
  }
  return queue(Chunk{std::move(bytes), nullptr, {}}, n, droppable, mark);
}

Connection::SendResult Connection::SendGathered(std::string bytes, std::size_t size, bool droppable) {
  return queue(Chunk{std::move(bytes), nullptr, {}}, size, droppable, nullptr);
}

void Connection::queueControl(std::string frames) { queue(Chunk{std::move(frames), nullptr, {}}, 0, false, nullptr); }

Connection::SendResult Connection::SendPublish(std::shared_ptr<const mqtt::PublishBody> body,
                                               const mqtt::PublishHeader& hdr, bool droppable, std::uint64_t* mark) {
  const std::size_t bodyLen = body->TopicName.size() + body->Payload.size();
  const std::size_t n = hdr.headLen + hdr.idLen + bodyLen;
  std::uint8_t frame[kWsMaxHeader];
  const std::size_t frameLen = framedOut_ ? WsBinaryHeader(n, frame) : 0;
  if (bodyLen <= kCopyPublishBelow) {
    // Assembled on the stack and copied once, into the gathered buffer.
    std::array<char, kWsMaxHeader + sizeof(hdr.head) + sizeof(hdr.id) + kCopyPublishBelow> bytes;
    char* at = bytes.data();
    auto put = [&at](const void* p, std::size_t len) {
      if (len) std::memcpy(at, p, len);
      at += len;
    };
    put(frame, frameLen);
    put(hdr.head, hdr.headLen);
    put(body->TopicName.data(), body->TopicName.size());
    put(hdr.id, hdr.idLen);
    put(body->Payload.data(), body->Payload.size());
    return queueBytes(std::string_view(bytes.data(), static_cast<std::size_t>(at - bytes.data())), n, droppable, mark);
  }
  return queue(Chunk{std::string(reinterpret_cast<const char*>(frame), frameLen), std::move(body), hdr}, n, droppable,
               mark);
}

std::size_t Connection::QueuedBytes() const {
  auto q = qmu_.lock();
  return q->pendingBytes + q->writingBytes;
}

bool Connection::Backlogged() const {
  auto q = qmu_.lock();
  return !q->closing && q->pendingBytes + q->writingBytes > limits_.maxQueueBytes;
}

void Connection::AsyncWaitDrained(ReadableFn fn, std::shared_ptr<void> arg) {
  {
    auto q = qmu_.lock();
    if (!q->closing && q->pendingBytes + q->writingBytes > limits_.maxQueueBytes / 2) {
      q->waiter = std::make_unique<drainWaiter>(drainWaiter{fn, std::move(arg)});
      return;
    }
  }
  callLater(executor_, fn, std::move(arg));
}

void Connection::releaseDrainWaiter(sendQueue& q) {
  if (!q.waiter) return;
  std::unique_ptr<drainWaiter> w = std::move(q.waiter);
  callLater(executor_, w->fn, std::move(w->arg));
}

bool Connection::queueCloseAnswer(sendQueue& q) {
  if (q.closeAnswered || !wsIn_ || wsIn_->ended() == WsReader::End::None) return false;
  q.closeAnswered = true;
  q.pending.push_back(Chunk{std::string(wsIn_->closeAnswer()), nullptr, {}});
  return true;
}

void Connection::flush() {
  bool closeNow = false;
  {
    auto q = qmu_.lock();
    // A close that came while a write was under way ends the connection here, when that write
    // is done: a WebSocket stream the client ended still gets its close answer as the last frame.
    if (!transportClosed_ && q->closing && q->pending.empty()) queueCloseAnswer(*q);
    if (transportClosed_ || q->pending.empty()) {
      q->writeActive = false;
      std::vector<Chunk>().swap(q->pending);  // an idle connection keeps no queue storage
      std::vector<Chunk>().swap(writing_);
      q->pendingBytes = 0;
      closeNow = q->closing;
    } else {
      writing_.swap(q->pending);
      q->writingBytes = q->pendingBytes;
      q->pendingBytes = 0;
    }
  }
  if (closeNow) {
    hardClose();
    return;
  }
  if (!writing_.empty()) startWrite();
  else if (!transportClosed_) writeIdle();
}

bool Connection::writing() const { return qmu_.lock()->writeActive; }

void Connection::writeDone(const error_code& ec) {
  for (Chunk& c : writing_) {
    if (!c.body) recycleBuffer(c.bytes, kMaxCoalesced);
  }
  writing_.clear();
  {
    auto q = qmu_.lock();
    if (!ec) {
      written_.fetch_add(q->writingBytes, std::memory_order_release);
      countersOf(kind_).bytesOut->Add(q->writingBytes);
    }
    q->writingBytes = 0;
    if (!ec && q->pendingBytes <= limits_.maxQueueBytes / 2) releaseDrainWaiter(*q);
    if (ec) {
      if (!q->writeErrorValue && ec != asio::error::operation_aborted) {
        q->writeErrorValue = ec.value();
        q->writeErrorCat = &ec.category();
      }
      q->closing = true;
      q->writeActive = false;
      q->pending.clear();
      q->pendingBytes = 0;
      releaseDrainWaiter(*q);
    }
  }
  if (ec) {
    hardClose();  // the read side then fails and the client is closed through its worker
    return;
  }
  flush();
}

// ---- closing ----

void Connection::Close() {
  {
    auto q = qmu_.lock();
    if (q->closing) return;
    q->closing = true;
    releaseDrainWaiter(*q);
  }
  asio::post(executor_, [self = shared_from_this()] {
    if (self->transportClosed_) return;
    bool writing, start = false;
    {
      auto q = self->qmu_.lock();
      // A WebSocket stream the client ended gets its close answer last, after the answers to
      // the packets read before it.
      if (self->queueCloseAnswer(*q) && !q->writeActive) start = q->writeActive = true;
      writing = q->writeActive;
    }
    if (start) self->flush();
    if (!writing) {
      self->hardClose();
      return;
    }
    self->lingerDeadline_ = Clock::now() + kLinger;
    self->armTimer(self->lingerDeadline_);
  });
}

bool Connection::closing() const { return qmu_.lock()->closing; }

void Connection::hardClose() {
  if (transportClosed_) return;
  transportClosed_ = true;
  countersOf(kind_).open->Sub();
  {
    auto q = qmu_.lock();
    q->closing = true;
    releaseDrainWaiter(*q);
  }
  disarmTimer();
  closeTransport();
}

}  // namespace net
