// The transport-independent half of Connection (read buffer, deadline timer, write queue) and
// the plain TCP and TLS transports. WebSocket is in websocket.cpp.
#include "broker/connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace broker {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
// How long a closing connection may take to write what is still queued.
constexpr auto kLinger = std::chrono::seconds(5);
// A PUBLISH whose topic and payload are at most this long is copied into the gathered buffer
// instead of being written from its shared body.
constexpr std::size_t kCopyPublishBelow = 512;
// Largest single read, and the most bytes gathered into one queued buffer.
constexpr std::size_t kMaxRead = 256 * 1024;
constexpr std::size_t kMaxCoalesced = 64 * 1024;

// Runs a readiness callback later on ex, as a wait that ended at once would.
void callLater(const Executor& ex, Connection::ReadableFn fn, std::shared_ptr<void> arg) {
  asio::post(ex, [fn, arg = std::move(arg)]() mutable { fn(std::move(arg)); });
}

}  // namespace

// ---- deadline wheel ----

// The deadlines of the connections of one I/O context, in a hashed wheel of kSlots slots of
// kWheelTick each (one turn is about 51 s). A connection sits in the slot of its timerAt_; one
// whose time lies more than a turn ahead is visited once per turn and put back. Slot k is
// visited at base_ + k * kWheelTick or later, so nothing is visited before its time. Every
// member runs on the context's one thread.
class DeadlineWheel final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeadlineWheel(asio::io_context& ctx)
      : asio::execution_context::service(ctx), timer_(ctx.get_executor()), base_(Clock::now()) {}

  static DeadlineWheel& of(const Executor& ex) { return asio::use_service<DeadlineWheel>(ex.context()); }

  // Puts c in the slot of c.timerAt_ (taking it out of the one it was in).
  void schedule(Connection& c) {
    if (c.wheelHold_) unlink(c);
    std::int64_t tick = tickAtOrAfter(c.timerAt_);
    if (tick <= cur_) tick = cur_ + 1;
    link(c, tick);
    if (!armed_ || tick < armedTick_) arm(tick);
  }

  // Takes c out of its slot; returns the reference that kept it alive (the caller drops it
  // where that is safe).
  std::shared_ptr<Connection> remove(Connection& c) {
    if (!c.wheelHold_) return nullptr;
    return unlink(c);
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  static_assert(kSlots <= 65536, "a slot number fits Connection::wheelSlot_");

  void shutdown() override {
    timer_.cancel();
    std::vector<std::shared_ptr<Connection>> held;
    for (auto& head : slots_) {
      while (head) held.push_back(unlink(*head));
    }
  }

  std::int64_t tickAtOrAfter(Clock::time_point t) const {
    const auto d = t - base_;
    if (d.count() <= 0) return 0;
    return (d + kWheelTick - Clock::duration(1)) / kWheelTick;
  }
  std::int64_t tickAtOrBefore(Clock::time_point t) const {
    const auto d = t - base_;
    if (d.count() <= 0) return 0;
    return d / kWheelTick;
  }

  void link(Connection& c, std::int64_t tick) {
    const auto slot = static_cast<std::uint16_t>(tick % static_cast<std::int64_t>(kSlots));
    Connection*& head = slots_[slot];
    c.wheelSlot_ = slot;
    c.wheelPrev_ = nullptr;
    c.wheelNext_ = head;
    if (head) head->wheelPrev_ = &c;
    head = &c;
    c.wheelHold_ = c.shared_from_this();
    ++count_;
  }

  std::shared_ptr<Connection> unlink(Connection& c) {
    if (c.wheelPrev_) c.wheelPrev_->wheelNext_ = c.wheelNext_;
    else slots_[c.wheelSlot_] = c.wheelNext_;
    if (c.wheelNext_) c.wheelNext_->wheelPrev_ = c.wheelPrev_;
    c.wheelPrev_ = c.wheelNext_ = nullptr;
    --count_;
    return std::move(c.wheelHold_);
  }

  void arm(std::int64_t tick) {
    armed_ = true;
    armedTick_ = tick;
    timer_.expires_at(base_ + tick * kWheelTick);  // cancels a later wait
    timer_.async_wait([this, tick](const error_code& ec) {
      if (ec || !armed_ || armedTick_ != tick) return;  // superseded
      armed_ = false;
      advance();
    });
  }

  // Visits the slots whose time has come, then waits for the next slot that holds anyone.
  void advance() {
    const Clock::time_point now = Clock::now();
    const std::int64_t target = tickAtOrBefore(now);
    const std::int64_t steps = std::min<std::int64_t>(target - cur_, static_cast<std::int64_t>(kSlots));
    const std::int64_t first = cur_ + 1;
    if (target > cur_) cur_ = target;
    for (std::int64_t k = 0; k < steps; ++k) visit(static_cast<std::size_t>((first + k) % kSlots), now);
    if (count_ == 0) return;
    for (std::int64_t t = cur_ + 1; t <= cur_ + static_cast<std::int64_t>(kSlots); ++t) {
      if (slots_[static_cast<std::size_t>(t % kSlots)]) {
        if (!armed_ || t < armedTick_) arm(t);
        return;
      }
    }
  }

  // Due connections get their onTimer; the others (due in a later turn) go back in.
  void visit(std::size_t slot, Clock::time_point now) {
    Connection* c = slots_[slot];
    while (c) {
      Connection* next = c->wheelNext_;
      std::shared_ptr<Connection> hold = unlink(*c);
      if (c->timerAt_ <= now) {
        c->timerAt_ = Clock::time_point::max();
        c->onTimer();  // may schedule it again
      } else {
        std::int64_t tick = tickAtOrAfter(c->timerAt_);
        if (tick <= cur_) tick = cur_ + 1;
        link(*c, tick);
      }
      c = next;
    }
  }

  Timer timer_;
  const Clock::time_point base_;
  std::int64_t cur_ = 0;  // the last tick visited
  bool armed_ = false;
  std::int64_t armedTick_ = 0;
  std::size_t count_ = 0;
  std::array<Connection*, kSlots> slots_{};
};

asio::execution_context::id DeadlineWheel::id;

// ---- Connection ----

Connection::Connection(ConnKind kind, Executor ex, ConnLimits limits)
    : kind_(kind), executor_(ex), limits_(limits) {}

Connection::~Connection() = default;

std::string Connection::endpointText(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string_view Connection::KindName() const {
  switch (kind_) {
    case ConnKind::Tcp:
      return "tcp";
    case ConnKind::Tls:
      return "tls";
    case ConnKind::WebSocket:
      return "websocket";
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
  return hdr.headLen + body->TopicName.size() + hdr.idLen + body->Payload.size();
}

// ---- reading ----

void Connection::releaseReadBuffer() {
  rbuf_.reset();
  rcap_ = rbeg_ = rend_ = 0;
}

std::uint8_t* Connection::reserve(std::size_t n) {
  const std::size_t used = rend_ - rbeg_;
  if (rcap_ - rend_ >= n) return rbuf_.get() + rend_;
  if (rbeg_ > 0 && rcap_ - used >= n) {
    std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, used);
    rbeg_ = 0;
    rend_ = static_cast<std::uint32_t>(used);
    return rbuf_.get() + rend_;
  }
  // Grow geometrically, but not past the packet being read when its size is known.
  std::size_t cap = std::max<std::size_t>(used + n, std::size_t{rcap_} * 2);
  if (needed_ > 0) cap = std::max<std::size_t>(used + n, std::min<std::size_t>(cap, needed_));
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (used) std::memcpy(fresh.get(), rbuf_.get() + rbeg_, used);
  rbuf_ = std::move(fresh);
  rcap_ = static_cast<std::uint32_t>(cap);
  rbeg_ = 0;
  rend_ = static_cast<std::uint32_t>(used);
  return rbuf_.get() + rend_;
}

Connection::ReadStatus Connection::NextPacket(mqtt::ControlPacket& out, util::Error& err) {
  if (rbeg_ == rend_) {
    releaseReadBuffer();
    return ReadStatus::NeedMore;
  }
  mqtt::DecodeResult r = mqtt::Decode({rbuf_.get() + rbeg_, rend_ - rbeg_}, limits_.maxPacketSize);
  switch (r.status) {
    case mqtt::DecodeResult::Status::Packet:
      out = std::move(r.packet);
      rbeg_ += static_cast<std::uint32_t>(r.consumed);
      needed_ = 0;
      if (rbeg_ == rend_) releaseReadBuffer();
      return ReadStatus::Packet;
    case mqtt::DecodeResult::Status::NeedMore:
      needed_ = static_cast<std::uint32_t>(r.packetSize);
      return ReadStatus::NeedMore;
    case mqtt::DecodeResult::Status::Error:
      err = util::Error(r.error);
      return ReadStatus::Error;
  }
  return ReadStatus::NeedMore;
}

asio::awaitable<util::Error> Connection::Fill() {
  error_code ec;
  if (!transportClosed_) ec = co_await readSome();
  co_return readError(ec);
}

util::Error Connection::TryFill(bool& wouldBlock) {
  wouldBlock = false;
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
  if (timedOut_) return util::Error("i/o timeout");
  {
    std::lock_guard lk(qmu_);
    if (writeErrorValue_) return util::Error(errorText(error_code(writeErrorValue_, *writeErrorCat_)));
  }
  if (!ec) ec = asio::error::operation_aborted;
  if (transportClosed_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor))
    return util::Error("use of closed network connection");
  return util::Error(errorText(ec));
}

std::string Connection::errorText(const error_code& ec) const {
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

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

Connection::SendResult Connection::queue(Chunk c, std::size_t size, bool droppable) {
  bool start = false;
  {
    std::lock_guard lk(qmu_);
    if (closing_) return SendResult::Closed;
    if (droppable && pendingBytes_ + writingBytes_ > limits_.maxQueueBytes) return SendResult::Dropped;
    if (!c.body && coalesce() && !pending_.empty() && !pending_.back().body &&
        pending_.back().bytes.size() + c.bytes.size() <= kMaxCoalesced) {
      pending_.back().bytes.append(c.bytes);
    } else {
      pending_.push_back(std::move(c));
    }
    pendingBytes_ += size;
    if (!writeActive_) start = writeActive_ = true;
  }
  if (start) asio::post(executor_, [self = shared_from_this()] { self->flush(); });
  return SendResult::Queued;
}

Connection::SendResult Connection::Send(std::string bytes, bool droppable) {
  const std::size_t n = bytes.size();
  return queue(Chunk{std::move(bytes), nullptr, {}}, n, droppable);
}

Connection::SendResult Connection::SendPublish(std::shared_ptr<const mqtt::PublishBody> body,
                                               const mqtt::PublishHeader& hdr, bool droppable) {
  const std::size_t bodyLen = body->TopicName.size() + body->Payload.size();
  const std::size_t n = hdr.headLen + hdr.idLen + bodyLen;
  if (bodyLen <= kCopyPublishBelow && coalesce()) {
    std::string bytes;
    bytes.reserve(n);
    bytes.append(reinterpret_cast<const char*>(hdr.head), hdr.headLen);
    bytes.append(body->TopicName);
    bytes.append(reinterpret_cast<const char*>(hdr.id), hdr.idLen);
    bytes.append(body->Payload);
    return queue(Chunk{std::move(bytes), nullptr, {}}, n, droppable);
  }
  return queue(Chunk{{}, std::move(body), hdr}, n, droppable);
}

std::size_t Connection::QueuedBytes() const {
  std::lock_guard lk(qmu_);
  return pendingBytes_ + writingBytes_;
}

void Connection::flush() {
  bool closeNow = false;
  {
    std::lock_guard lk(qmu_);
    if (transportClosed_ || pending_.empty()) {
      writeActive_ = false;
      std::vector<Chunk>().swap(pending_);  // an idle connection keeps no queue storage
      std::vector<Chunk>().swap(writing_);
      pendingBytes_ = 0;
      closeNow = closing_;
    } else {
      writing_.swap(pending_);
      writingBytes_ = pendingBytes_;
      pendingBytes_ = 0;
    }
  }
  if (closeNow) {
    hardClose();
    return;
  }
  if (!writing_.empty()) startWrite();
  else if (!transportClosed_) writeIdle();
}

bool Connection::writing() const {
  std::lock_guard lk(qmu_);
  return writeActive_;
}

void Connection::writeDone(const error_code& ec) {
  writing_.clear();
  {
    std::lock_guard lk(qmu_);
    writingBytes_ = 0;
    if (ec) {
      if (!writeErrorValue_ && ec != asio::error::operation_aborted) {
        writeErrorValue_ = ec.value();
        writeErrorCat_ = &ec.category();
      }
      closing_ = true;
      writeActive_ = false;
      pending_.clear();
      pendingBytes_ = 0;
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
    std::lock_guard lk(qmu_);
    if (closing_) return;
    closing_ = true;
  }
  asio::post(executor_, [self = shared_from_this()] {
    if (self->transportClosed_) return;
    bool writing;
    {
      std::lock_guard lk(self->qmu_);
      writing = self->writeActive_;
    }
    if (!writing) {
      self->hardClose();
      return;
    }
    self->lingerDeadline_ = Clock::now() + kLinger;
    self->armTimer(self->lingerDeadline_);
  });
}

bool Connection::closing() const {
  std::lock_guard lk(qmu_);
  return closing_;
}

void Connection::hardClose() {
  if (transportClosed_) return;
  transportClosed_ = true;
  {
    std::lock_guard lk(qmu_);
    closing_ = true;
  }
  disarmTimer();
  closeTransport();
}

// ---- plain TCP ----

namespace {

class ParkSet;

// How long a readiness wait must have lasted for the connection to count as quiet: a quiet
// connection waits in the park set (below) instead of Asio's reactor.
constexpr std::uint32_t kParkAfterMs = 1000;
// A new connection's first wait is in the reactor, so that the packet most clients send right
// after connecting is read at once; if nothing has come this long after, it is parked.
constexpr std::chrono::milliseconds kFirstWaitBeforePark{100};

std::uint32_t nowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Plain TCP. Its readiness wait (AsyncWaitReadable) takes one of two forms. A busy connection
// waits in Asio's reactor. A quiet one (its last wait lasted kParkAfterMs or more, or its first
// wait after connecting lasted kFirstWaitBeforePark) is parked: its descriptor leaves Asio's
// reactor, whose per-socket record goes back to the reactor's pool for the next connection, and
// waits in the park set, which holds the callback in a slot. A parked connection that has
// something to write is registered with the reactor again and waits there until the write
// queue is empty.
class TcpConnection final : public Connection {
 public:
  TcpConnection(Socket s, ConnLimits limits)
      : Connection(ConnKind::Tcp, s.get_executor(), limits), socket_(std::move(s)) {
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto remote = socket_.remote_endpoint(ec);
    v6_ = !ec && remote.protocol() == asio::ip::tcp::v6();
    setRemoteAddr(remote);
  }
  ~TcpConnection() override;

  std::string LocalAddr() const override {
    error_code ec;
    asio::ip::tcp::endpoint ep;
    if (wait_ == Wait::Parked) {
      socklen_t len = static_cast<socklen_t>(ep.capacity());
      if (::getsockname(fd_, ep.data(), &len) != 0) return {};
      ep.resize(len);
    } else {
      ep = socket_.local_endpoint(ec);
    }
    return ec ? std::string() : endpointText(ep);
  }

  // The park set found the parked descriptor readable (or closed); its slot is free again.
  void unparked(ReadableFn fn, std::shared_ptr<void> arg);
  // The I/O context is shutting down: the descriptor is closed and the callback dropped.
  void abandon();

 protected:
  // Reads without waiting first; waits for readability only when nothing is there. With one
  // thread per I/O context no readiness event can slip between the failed read and the wait.
  asio::awaitable<error_code> readSome() override {
    for (;;) {
      error_code ec;
      if (readNow(ec) > 0) co_return error_code{};
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
  }

  void AsyncWaitReadable(ReadableFn fn, std::shared_ptr<void> arg) override {
    waitStartMs_ = nowMs();
    if (cold_ && !transportClosed() && !writing() && park(fn, arg)) return;
    reactorWait(fn, std::move(arg));
    if (fresh_) {
      fresh_ = false;
      scheduleParkCheck(Clock::now() + kFirstWaitBeforePark);
    }
  }

  // The first wait has lasted kFirstWaitBeforePark: still the same wait, the connection is
  // quiet, and is parked now or once its writes are done.
  void parkDue() override {
    constexpr auto kFirstWaitMs = static_cast<std::uint32_t>(kFirstWaitBeforePark.count());
    if (wait_ != Wait::Reactor || nowMs() - waitStartMs_ < kFirstWaitMs) return;
    cold_ = true;
    if (!writing()) writeIdle();
  }

  // A non-blocking read. While no buffer is held the bytes go through a small stack buffer, so
  // the heap buffer is exactly as large as what arrived; more is read when it is there.
  std::size_t readNow(error_code& ec) override {
    std::uint8_t tmp[2048];
    std::size_t n = socket_.read_some(asio::buffer(tmp), ec);
    if (n == 0) return 0;
    std::memcpy(reserve(n), tmp, n);
    commit(n);
    std::size_t total = n;
    // The stack buffer was filled: take what else is there, up to kMaxRead.
    while (n == sizeof tmp && total < kMaxRead) {
      error_code aec;
      std::size_t avail = socket_.available(aec);
      if (aec || avail == 0) break;
      avail = std::min(avail, kMaxRead - total);
      n = socket_.read_some(asio::buffer(reserve(avail), avail), aec);
      commit(n);
      total += n;
      if (n < avail) break;
      n = sizeof tmp;
    }
    ec = {};
    return total;
  }

  // One gathered buffer is written as it is (the usual case: small packets are copied into
  // it). Otherwise the buffer list goes into the write operation, which owns its copy, so the
  // connection keeps no list between writes.
  void startWrite() override {
    if (wait_ == Wait::Parked && !unparkToWrite()) return;
    auto done = [self = shared_from_this(), this](const error_code& ec, std::size_t) { writeDone(ec); };
    if (writing_.size() == 1 && !writing_.front().body) {
      asio::async_write(socket_, asio::buffer(writing_.front().bytes), std::move(done));
      return;
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(writing_.size() * 4);
    for (const Chunk& c : writing_) {
      if (!c.body) {
        bufs.push_back(asio::buffer(c.bytes));
        continue;
      }
      bufs.push_back(asio::buffer(c.hdr.head, c.hdr.headLen));
      bufs.push_back(asio::buffer(c.body->TopicName));
      if (c.hdr.idLen) bufs.push_back(asio::buffer(c.hdr.id, c.hdr.idLen));
      if (!c.body->Payload.empty()) bufs.push_back(asio::buffer(c.body->Payload));
    }
    asio::async_write(socket_, std::move(bufs), std::move(done));
  }

  // The queue ran empty: a quiet connection waiting in the reactor moves to the park set. Its
  // reactor wait is cancelled, and the cancelled wait's handler parks it.
  void writeIdle() override {
    if (wait_ != Wait::Reactor || !cold_) return;
    wait_ = Wait::Cancelling;
    error_code ec;
    socket_.cancel(ec);
  }

  void closeTransport() override;

 private:
  // Reactor: an Asio readiness wait is pending. Cancelling: it was cancelled so that the
  // connection can be parked. Parked: the descriptor waits in the park set.
  enum class Wait : std::uint8_t { None, Reactor, Cancelling, Parked };

  void reactorWait(ReadableFn fn, std::shared_ptr<void> arg) {
    wait_ = Wait::Reactor;
    socket_.async_wait(Socket::wait_read,
                       [self = std::static_pointer_cast<TcpConnection>(shared_from_this()), fn,
                        arg = std::move(arg)](const error_code&) mutable { self->reactorWaited(fn, std::move(arg)); });
  }

  void reactorWaited(ReadableFn fn, std::shared_ptr<void> arg) {
    if (wait_ == Wait::Cancelling && !transportClosed()) {
      // Parked unless a write started meanwhile; then it waits in the reactor again.
      if (!writing() && park(fn, arg)) return;
      reactorWait(fn, std::move(arg));
      return;
    }
    wait_ = Wait::None;
    noteWoken();
    fn(std::move(arg));
  }

  // The wait just ended: it decides where the next one waits.
  void noteWoken() { cold_ = nowMs() - waitStartMs_ >= kParkAfterMs; }

  // Moves the pending wait (fn, arg) into the park set. False (arg untouched): it stays with the
  // caller, who waits in the reactor instead.
  bool park(ReadableFn fn, std::shared_ptr<void>& arg);
  // Registers the parked descriptor with the reactor again before a write; the read wait moves
  // there too. False: the descriptor could not be registered and the connection is closed.
  bool unparkToWrite();
  // Gives the descriptor back to the socket. False: it could not be registered (it is closed).
  bool reattach();

  Socket socket_;
  int fd_ = -1;                   // the descriptor, while parked (socket_ is then empty)
  std::uint32_t slot_ = 0;        // its slot in the park set, while parked
  std::uint32_t waitStartMs_ = 0;  // when the current readiness wait began (wraps; compared as a difference)
  Wait wait_ = Wait::None;
  bool cold_ = false;      // park at the next wait: the last wait was long
  bool fresh_ = true;      // the first wait after connecting is still to come
  bool inParkSet_ = false;  // the descriptor is in the park set's epoll set (armed or fired)
  bool v6_ = false;
};

// Readiness of parked TCP connections: one epoll set per I/O context, itself registered with
// Asio's reactor as one descriptor. Each parked descriptor is armed for one event and keyed by
// a slot, which holds what its readiness wait would have held (the callback and its argument).
// Everything runs on the context's one thread.
class ParkSet final : public asio::execution_context::service {
 public:
  struct Waiter {
    TcpConnection* conn = nullptr;
    Connection::ReadableFn fn = nullptr;
    std::shared_ptr<void> arg;
  };

  static asio::execution_context::id id;

  explicit ParkSet(asio::io_context& ctx) : asio::execution_context::service(ctx), epoll_(ctx.get_executor()) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return;  // nothing is parked then
    error_code ec;
    epoll_.assign(fd, ec);
    if (ec) ::close(fd);
  }

  static ParkSet& of(const Executor& ex) { return asio::use_service<ParkSet>(ex.context()); }

  // Arms fd for one readability event under a new slot, which takes w. inSet: fd is in the
  // epoll set already (its last event fired). False: nothing changed, w is untouched.
  bool add(int fd, bool inSet, Waiter& w, std::uint32_t& slot) {
    if (!epoll_.is_open()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    const auto s = free_.empty() ? static_cast<std::uint32_t>(slots_.size()) : free_.back();
    ev.data.u64 = s;
    int rc = ::epoll_ctl(epoll_.native_handle(), inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && inSet && errno == ENOENT) rc = ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) return false;
    if (s == slots_.size()) slots_.emplace_back();
    else free_.pop_back();
    slots_[s] = std::move(w);
    slot = s;
    if (!waiting_) waitReady();
    return true;
  }

  std::size_t parked() const { return slots_.size() - free_.size(); }

  // Takes the waiter out of its slot. disarm: fd leaves the epoll set too (it is still armed).
  Waiter take(std::uint32_t slot, int fd, bool disarm) {
    Waiter w = std::move(slots_[slot]);
    slots_[slot] = Waiter{};
    free_.push_back(slot);
    if (disarm) {
      epoll_event ev{};
      ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd, &ev);
    }
    return w;
  }

 private:
  static constexpr int kBatch = 256;

  void shutdown() override {
    error_code ec;
    epoll_.close(ec);
    // Dropping a callback's argument may free its connection: collect first, drop after.
    std::vector<std::shared_ptr<void>> dropped;
    for (Waiter& w : slots_) {
      if (!w.conn) continue;
      w.conn->abandon();
      dropped.push_back(std::move(w.arg));
      w = Waiter{};
    }
  }

  void waitReady() {
    waiting_ = true;
    epoll_.async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
      waiting_ = false;
      if (!ec) drain();
    });
  }

  // Hands every ready descriptor back to its connection. The epoll set is registered edge-
  // triggered with the reactor, so it is read until a batch comes back short; after a bounded
  // number of full batches the rest is taken after the work that is waiting.
  void drain() {
    try {
      drainBatches();
    } catch (...) {
      // A callback failed (out of memory): the other parked connections still need waking.
      if (!waiting_) waitReady();
      throw;
    }
  }

  void drainBatches() {
    epoll_event evs[kBatch];
    for (int round = 0; round < 16; ++round) {
      const int n = ::epoll_wait(epoll_.native_handle(), evs, kBatch, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        const auto s = static_cast<std::uint32_t>(evs[i].data.u64);
        if (s >= slots_.size() || !slots_[s].conn) continue;
        Waiter w = take(s, -1, false);
        w.conn->unparked(w.fn, std::move(w.arg));
      }
      if (n < kBatch) {
        if (!waiting_) waitReady();
        return;
      }
    }
    asio::post(epoll_.get_executor(), [this] { drain(); });
  }

  asio::posix::basic_stream_descriptor<Executor> epoll_;
  bool waiting_ = false;
  std::deque<Waiter> slots_;  // a deque: it grows without moving or doubling its storage
  std::vector<std::uint32_t> free_;
};

asio::execution_context::id ParkSet::id;

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConnection::park(ReadableFn fn, std::shared_ptr<void>& arg) {
  if (!socket_.is_open()) return false;
  const int fd = socket_.native_handle();
  ParkSet::Waiter w{this, fn, std::move(arg)};
  std::uint32_t slot = 0;
  if (!ParkSet::of(executor()).add(fd, inParkSet_, w, slot)) {
    arg = std::move(w.arg);
    return false;
  }
  inParkSet_ = true;
  error_code ec;
  fd_ = socket_.release(ec);  // leaves the reactor; no operation is pending on it
  slot_ = slot;
  wait_ = Wait::Parked;
  return true;
}

bool TcpConnection::reattach() {
  const int fd = fd_;
  fd_ = -1;
  error_code ec;
  socket_.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) return true;
  if (!socket_.is_open()) ::close(fd);
  hardClose();
  return false;
}

void TcpConnection::unparked(ReadableFn fn, std::shared_ptr<void> arg) {
  wait_ = Wait::None;
  noteWoken();
  reattach();  // on failure the read that follows reports the closed connection
  fn(std::move(arg));
}

bool TcpConnection::unparkToWrite() {
  ParkSet::Waiter w = ParkSet::of(executor()).take(slot_, fd_, true);
  inParkSet_ = false;
  wait_ = Wait::None;
  // Written to again soon after it was parked: it stays in the reactor from now on.
  if (nowMs() - waitStartMs_ < kParkAfterMs) cold_ = false;
  const bool ok = reattach();
  if (ok) {
    reactorWait(w.fn, std::move(w.arg));
  } else {
    callLater(executor(), w.fn, std::move(w.arg));
  }
  return ok;
}

void TcpConnection::abandon() {
  wait_ = Wait::None;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpConnection::closeTransport() {
  if (wait_ == Wait::Parked) {
    ParkSet::Waiter w = ParkSet::of(executor()).take(slot_, fd_, false);
    wait_ = Wait::None;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);  // also leaves the park set's epoll set
    fd_ = -1;
    inParkSet_ = false;
    // As a cancelled wait would, the callback runs and its read finds the connection closed.
    callLater(executor(), w.fn, std::move(w.arg));
    return;
  }
  error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

// ---- TLS ----

class TlsConnection final : public Connection {
 public:
  TlsConnection(Socket s, std::shared_ptr<asio::ssl::context> ctx, ConnLimits limits)
      : Connection(ConnKind::Tls, s.get_executor(), limits), ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {
    error_code ec;
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    setRemoteAddr(stream_.next_layer().remote_endpoint(ec));
  }

  std::string LocalAddr() const override {
    error_code ec;
    auto ep = stream_.next_layer().local_endpoint(ec);
    return ec ? std::string() : endpointText(ep);
  }

  asio::awaitable<util::Error> Start(bool& quiet) override {
    quiet = false;
    error_code ec;
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return util::Error(ec == asio::error::eof ? "EOF" : ec.message());
    co_return util::Error{};
  }

 protected:
  asio::awaitable<error_code> readSome() override {
    error_code ec;
    std::size_t want = std::max<std::size_t>(SSL_pending(stream_.native_handle()), 2048);
    if (readHint() > want) want = std::min(readHint(), std::size_t{16 * 1024});
    std::size_t n =
        co_await stream_.async_read_some(asio::buffer(reserve(want), want), asio::redirect_error(asio::use_awaitable, ec));
    commit(n);
    if (n > 0) co_return error_code{};
    co_return ec;
  }

  // TLS writes one record per buffer, so the chunks are gathered into one buffer first.
  void startWrite() override {
    wflat_.clear();
    for (const Chunk& c : writing_) {
      if (!c.body) {
        wflat_.append(c.bytes);
        continue;
      }
      wflat_.append(reinterpret_cast<const char*>(c.hdr.head), c.hdr.headLen);
      wflat_.append(c.body->TopicName);
      wflat_.append(reinterpret_cast<const char*>(c.hdr.id), c.hdr.idLen);
      wflat_.append(c.body->Payload);
    }
    asio::async_write(stream_, asio::buffer(wflat_), [self = shared_from_this(), this](const error_code& ec, std::size_t) {
      if (wflat_.capacity() > kMaxCoalesced) std::string().swap(wflat_);
      writeDone(ec);
    });
  }

  void closeTransport() override {
    error_code ec;
    stream_.next_layer().shutdown(Socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
  }

  std::string errorText(const error_code& ec) const override {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
    return ec.message();
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<Socket> stream_;
  std::string wflat_;
};

}  // namespace

std::size_t ParkedConnections(const Executor& ex) { return ParkSet::of(ex).parked(); }

std::shared_ptr<Connection> NewTcpConnection(Socket socket, ConnLimits limits) {
  return std::make_shared<TcpConnection>(std::move(socket), limits);
}

std::shared_ptr<Connection> NewTlsConnection(Socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                             ConnLimits limits) {
  return std::make_shared<TlsConnection>(std::move(socket), std::move(ctx), limits);
}

}  // namespace broker
