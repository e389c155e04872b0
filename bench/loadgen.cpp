// tarq_bench: an MQTT 3.1.1 load generator for comparing brokers.
//
// pubsub mode: N publishers and M subscribers over TCP or WebSocket. Publishers embed a stream
// number, a sequence number and the send time in every payload; subscribers count loss,
// duplicates and reordering per stream and record end-to-end latency. QoS 1 and 2 run their
// full handshakes on both sides. Publishers send at a fixed rate or as fast as their window
// allows: for QoS 1/2 the window is the number of unacknowledged PUBLISHes, for QoS 0 it is the
// number of messages sent but not yet received by every subscriber (closed loop; --window 0
// makes QoS 0 open loop).
//
// connections mode: opens K connections, holds them idle, reports the connect rate.
//
// queued mode: M subscribers connect with clean session 0, subscribe and go away; N publishers
// then publish --count messages each (their QoS 1/2 flows completed), and the subscribers come
// back to their sessions: reports the time until every queued message has arrived.
//
// Each thread runs one io_context; a connection lives on one thread. Reads take whatever has
// arrived (up to 64 KiB) and decode every packet in it; writes go out one at a time, and what
// is queued meanwhile leaves in the next write. Results: a human summary on standard error and
// one JSON line on standard output.
#include "bench/stats.h"
#include "bench/transport.h"
#include "mqtt/adapt5.h"
#include "mqtt/codec.h"
#include "mqtt/codec5.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is monotonic and its origin is arbitrary, so a value means something only relative to
// another one from this machine. Publishers and subscribers live in the same process, which is
// what lets a subscriber subtract the send time in a payload from its own reading.
std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Adds user and system time over all threads of the process, so callers take a difference around
// the phase they measure. For instance 2 s user plus 1 s system with 250000 us and 500000 us left
// over gives 3.75.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Some defaults are markers that parseOptions replaces once the other options are known: window -1
// depends on the QoS, threads 0 becomes the core count. subPort 0 stays as it is and is resolved
// in main.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  std::uint16_t subPort = 0;  // set: subscribers connect to this port (another node of a cluster)
  std::string wsPath;         // set: WebSocket on this path
  bool tls = false;           // TLS instead of plain TCP
  std::string mode = "pubsub";
  int pubs = 1;
  int subs = 1;
  std::string topics = "shared";  // shared | pairs | wildcard
  std::string prefix = "tarqbench";
  int qos = 0;
  std::size_t size = 64;
  double rate = 0;  // per publisher, messages per second; 0: as fast as the window allows
  double duration = 5;
  double drain = 5;
  long count = 0;    // messages per publisher; 0: as many as the duration allows
  long window = -1;  // -1: 64 at QoS 1/2, 1000 at QoS 0
  int threads = 1;
  int conns = 1000;
  double hold = 3;
  int connectConcurrency = 200;
  int keepalive = 60;
  int v5pubs = 0;  // the first this many publishers speak MQTT 5 (-1: all)
  int v5subs = 0;
  std::string username;
  std::string password;
  std::string label;
};

const char* kUsage = R"(usage: tarq_bench [options]
  --host H            broker address (127.0.0.1)
  --port P            broker port (1883)
  --sub-port P        subscribers' port (default: --port), e.g. another node of a cluster
  --ws PATH           speak MQTT over WebSocket on PATH (binary frames, subprotocol "mqtt")
  --tls 1             speak MQTT over TLS (the server's certificate is not checked)
  --mode M            pubsub (default), connections or queued (see above)
  --pubs N --subs M   publishers and subscribers (1, 1)
  --topics T          shared: every publisher on one topic, every subscriber on it;
                      pairs: publisher i -> subscriber i; wildcard: subscriber j on
                      PREFIX/+/j/#, publishers cycle over the subscribers' topics
  --prefix P          topic prefix (tarqbench)
  --qos Q             0, 1 or 2 (0)
  --size B            payload bytes, at least 24 (64)
  --rate R            messages per second per publisher; 0 = as fast as possible (0)
  --duration S        seconds of publishing (5)
  --drain S           seconds to wait for outstanding deliveries afterwards (5)
  --count N           messages per publisher, then it stops (queued mode: 10000)
  --window W          max unacknowledged per publisher (QoS 1/2: 64) or, at QoS 0, max
                      sent-but-not-yet-received per publisher (1000; 0 = open loop)
  --threads T         I/O threads; 0 = one per core (1)
  --conns K           connections mode: connections to open (1000)
  --hold S            connections mode: seconds to hold them (3)
  --concurrency C     connection attempts in progress at once (200)
  --keepalive S       keep alive in CONNECT (60; connections mode uses 0)
  --username U --password P
  --v5-pubs N --v5-subs N
                      the first N publishers / subscribers speak MQTT 5 (0; -1: all)
  --label L           name of the run in the output
)";

// Accepts both "--name value" and "--name=value". Returns false for an unknown name, a missing
// value, a number that does not parse or a combination the modes cannot run; main then prints the
// usage and exits with 2. Defaults that depend on other options are settled after the loop, so the
// order on the command line does not matter.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (a.rfind("--", 0) != 0) return false;
    std::string name = a.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return false;
    }
    // The std::sto* functions throw on text that is not a number or does not fit the type, and the
    // catch turns that into an ordinary parse failure.
    try {
      if (name == "host") o.host = value;
      else if (name == "port") o.port = static_cast<std::uint16_t>(std::stoul(value));
      else if (name == "sub-port") o.subPort = static_cast<std::uint16_t>(std::stoul(value));
      else if (name == "ws") o.wsPath = value;
      else if (name == "tls") o.tls = value == "1";
      else if (name == "mode") o.mode = value;
      else if (name == "pubs") o.pubs = std::stoi(value);
      else if (name == "subs") o.subs = std::stoi(value);
      else if (name == "topics") o.topics = value;
      else if (name == "prefix") o.prefix = value;
      else if (name == "qos") o.qos = std::stoi(value);
      else if (name == "size") o.size = std::stoul(value);
      else if (name == "rate") o.rate = std::stod(value);
      else if (name == "duration") o.duration = std::stod(value);
      else if (name == "drain") o.drain = std::stod(value);
      else if (name == "count") o.count = std::stol(value);
      else if (name == "window") o.window = std::stol(value);
      else if (name == "threads") o.threads = std::stoi(value);
      else if (name == "conns") o.conns = std::stoi(value);
      else if (name == "hold") o.hold = std::stod(value);
      else if (name == "concurrency") o.connectConcurrency = std::stoi(value);
      else if (name == "keepalive") o.keepalive = std::stoi(value);
      else if (name == "v5-pubs") o.v5pubs = std::stoi(value);
      else if (name == "v5-subs") o.v5subs = std::stoi(value);
      else if (name == "username") o.username = value;
      else if (name == "password") o.password = value;
      else if (name == "label") o.label = value;
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The payload must hold at least the PayloadHead, because encodeOne writes the head into a
  // buffer of exactly o.size bytes.
  if (o.qos < 0 || o.qos > 2 || o.pubs < 0 || o.subs < 0 || o.size < PayloadHead::kSize) return false;
  if (o.mode != "pubsub" && o.mode != "connections" && o.mode != "queued") return false;
  if (o.mode == "queued" && o.count <= 0) o.count = 10000;
  if (o.topics != "shared" && o.topics != "pairs" && o.topics != "wildcard") return false;
  // In pairs mode publisher i has only subscriber i to talk to, so unequal numbers would leave
  // topics without a reader or readers without a topic.
  if (o.topics == "pairs" && o.pubs != o.subs) return false;
  if (o.window < 0) o.window = o.qos > 0 ? 64 : 1000;
  // MQTT packet identifiers are 16 bits and 0 is not allowed, so at most 65535 flows can be open
  // at once. Publisher::allocId searches until it finds a free identifier and relies on this bound
  // to come to an end.
  if (o.qos > 0 && (o.window == 0 || o.window > 65535)) o.window = 65535;
  if (o.threads <= 0) o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return true;
}

// Checks TLS before the WebSocket path, in the same order as the Client constructor, so the
// reported name matches the transport in use when both options are given.
const char* transportName(const Options& o) {
  if (o.tls) return "tls";
  return o.wsPath.empty() ? "tcp" : "websocket";
}

// Puts a backslash before quotes and backslashes and drops control characters instead of encoding
// them, which keeps the JSON result on one line. A text of a, quote, newline, b comes out as a,
// backslash, quote, b.
std::string jsonEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

class Client;
class Publisher;

// What one I/O thread owns.
struct Worker {
  // The hint of 1 tells asio that one thread runs this context. The clients of a worker, its
  // histogram and its counters are touched from that thread, so they need no locks while the run
  // is going on.
  asio::io_context io{1};
  Histogram latency;
  RxCounts rx;
  // Time of the latest delivery with a readable payload head, duplicates included. The run
  // functions take the maximum over the workers as the end of the receiving phase.
  std::uint64_t lastRecvNs = 0;
  std::vector<Publisher*> publishers;
};

// State shared by all threads.
struct Run {
  Options opt;
  tcp::endpoint endpoint;
  tcp::endpoint subEndpoint;  // of the subscribers
  std::vector<std::unique_ptr<Worker>> workers;

  // Runs every worker's io_context, the first on this thread, until all are stopped.
  void runWorkers() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers.size(); ++i) threads.emplace_back([this, i] { workers[i]->io.run(); });
    workers[0]->io.run();
    // Joining makes the plain, non-atomic results of the other threads (latency, rx, acked,
    // firstError) visible to the caller, so they may be read only after this function has
    // returned.
    for (auto& t : threads) t.join();
  }
  // Owns the clients for the whole run. Their coroutines and posted handlers hold a bare this
  // pointer, so an element must not be removed while a context can still run.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Publisher*> publishers;
  // A publisher's streams are numbered index * topicsPerPub + topic, and a subscriber divides by
  // the same number to find the publisher again. It must be set before the first message is
  // encoded and not change afterwards.
  int topicsPerPub = 1;
  // Number of deliveries expected for one published message. It scales the expected total and is
  // the divisor in Publisher::windowOpen, so it must not be 0 once publishers run.
  int fanout = 1;

  std::atomic<int> ready{0};    // clients past CONNACK (and SUBACK for subscribers)
  std::atomic<int> failed{0};   // clients that could not connect or were refused
  std::atomic<int> dropped{0};  // clients whose connection broke during the run
  // Sum of the first-time deliveries over all workers. The per-worker RxCounts are not atomic, so
  // the coordinator watches this counter while the threads are still running.
  std::atomic<std::uint64_t> uniqueTotal{0};
  // Set with release order after startNs and endNs are written; refill reads it with acquire
  // order, so a publisher that sees true also sees both times.
  std::atomic<bool> go{false};
  std::uint64_t startNs = 0;  // written before go is set
  std::uint64_t endNs = 0;
  std::string firstError;
  std::atomic_flag errorTaken = ATOMIC_FLAG_INIT;

  // Keeps only the first error, since later ones are often its consequences. The flag admits a
  // single writer, so threads failing together do not write the string at the same time.
  void noteError(const std::string& e) {
    if (!errorTaken.test_and_set()) firstError = e;
  }
};

class Client {
 public:
  // The transport is bound to the worker's executor here, so the workers must exist before any
  // client is made. TLS wins over a WebSocket path if both are set.
  Client(Run& run, Worker& w, std::string id, std::size_t readBuffer)
      : run_(run), w_(w), id_(std::move(id)), readBufferSize_(readBuffer) {
    if (run.opt.tls) {
      t_ = std::make_unique<TlsTransport>(w.io.get_executor());
    } else if (run.opt.wsPath.empty()) {
      t_ = std::make_unique<TcpTransport>(w.io.get_executor());
    } else {
      t_ = std::make_unique<WsTransport>(w.io.get_executor(), run.opt.wsPath);
    }
  }
  virtual ~Client() = default;

  asio::any_io_executor executor() { return w_.io.get_executor(); }

  // Connects and runs the session; call on any thread.
  void start() {
    asio::co_spawn(
        w_.io, [this]() -> asio::awaitable<void> { co_await session(); }, asio::detached);
  }

  // Sends DISCONNECT; call on any thread.
  void disconnect() {
    asio::post(w_.io, [this] {
      if (!alive_) return;
      // Set before the packet goes out: the server closes the connection in answer to DISCONNECT,
      // and fail() must see that the end was intended so as not to count it as dropped.
      closing_ = true;
      // The MQTT 3.1.1 form also serves MQTT 5 clients, where a DISCONNECT with nothing after its
      // fixed header means a normal disconnection.
      if (!mqtt::Encode(mqtt::DisconnectPacket{}, out_)) return;
      flush();
    });
  }

 protected:
  virtual void onConnack() {}
  virtual void onPacket(mqtt::ControlPacket& p) = 0;
  virtual void onWritten() {}
  virtual int keepalive() const { return run_.opt.keepalive; }
  virtual bool subscriber() const { return false; }

  // Only appends to out_; nothing is sent until flush() runs. Packet handlers can therefore queue
  // many replies, which readLoop sends together after the whole batch has been decoded.
  void queue(const mqtt::ControlPacket& p) {
    if (!mqtt::Encode(p, out_)) throw std::runtime_error("packet cannot be encoded");
  }

  // Starts a write coroutine unless one is running. With writing_ set, new data may simply stay in
  // out_, because the running writeLoop looks there again before it ends. This keeps writes from
  // overlapping on one connection.
  void flush() {
    if (writing_ || out_.empty() || !alive_) return;
    writing_ = true;
    asio::co_spawn(
        w_.io, [this]() -> asio::awaitable<void> { co_await writeLoop(); }, asio::detached);
  }

  // Counts the client as set up (CONNACK, and SUBACK for subscribers).
  void markReady() {
    ready_ = true;
    run_.ready.fetch_add(1);
  }

  // Sorts the failure by how far the client got: before markReady it adds to failed, afterwards to
  // dropped, and after a requested disconnect a ready client adds to neither. Each client is thus
  // counted in one place and startClients can tell when all attempts are settled.
  void fail(const std::string& what) {
    if (!ready_) {
      run_.failed.fetch_add(1);
    } else if (!closing_) {
      run_.dropped.fetch_add(1);
    }
    if (!closing_) run_.noteError(id_ + ": " + what);
    // Cleared before the transport is closed. Closing can end a pending read or write with an
    // error, and those paths call fail() only while alive_ is true, so one breakdown is counted
    // once.
    alive_ = false;
    t_->close();
    onFailed();
  }
  virtual void onFailed() {}

  Run& run_;
  Worker& w_;
  std::string id_;
  std::string out_;
  bool closing_ = false;
  bool v5_ = false;              // speaks MQTT 5
  bool cleanSession_ = true;     // of the CONNECT
  bool sessionPresent_ = false;  // of the CONNACK, set before onConnack

 private:
  asio::awaitable<void> session() {
    if (auto ec = co_await t_->connect(subscriber() ? run_.subEndpoint : run_.endpoint)) {
      fail("connect: " + ec.message());
      co_return;
    }
    // Must be set before the CONNECT is flushed, since flush() and both loops do nothing while it
    // is false.
    alive_ = true;
    if (v5_) {
      // CONNECT is encoded directly in its MQTT 5 form, because session expiry does not exist in
      // the 3.1.1 packet. Without an expiry interval, MQTT 5 ends the session when the connection
      // closes, and queued mode would find nothing on its return.
      mqtt::v5::Connect c;
      c.cleanStart = cleanSession_;
      // A persistent session outlives the connection: a long interval.
      if (!cleanSession_) c.props.Add(mqtt::PropertyId::SessionExpiryInterval, 3600u);
      c.keepAlive = static_cast<std::uint16_t>(keepalive());
      c.clientId = id_;
      if (!run_.opt.username.empty()) c.username = run_.opt.username;
      if (!run_.opt.password.empty()) c.password = run_.opt.password;
      if (!mqtt::v5::Encode(c, out_)) throw std::runtime_error("CONNECT cannot be encoded");
      flush();
      co_await readLoop();
      co_return;
    }
    mqtt::ConnectPacket c;
    c.ProtocolName = "MQTT";
    // Protocol level 4 stands for MQTT 3.1.1.
    c.ProtocolVersion = 4;
    c.CleanSession = cleanSession_;
    c.Keepalive = static_cast<std::uint16_t>(keepalive());
    c.ClientIdentifier = id_;
    if (!run_.opt.username.empty()) {
      c.UsernameFlag = true;
      c.Username = run_.opt.username;
    }
    if (!run_.opt.password.empty()) {
      c.PasswordFlag = true;
      c.Password = run_.opt.password;
    }
    queue(c);
    flush();
    co_await readLoop();
  }

  // Bytes [0, have) of buf are received but not yet decoded, and off marks how far this round has
  // come. If 100 bytes arrive with two packets of 40 and the first 20 bytes of a third, off stops
  // at 80, the rest moves to the front and have becomes 20 for the next read.
  asio::awaitable<void> readLoop() {
    std::vector<std::uint8_t> buf(readBufferSize_);
    std::size_t have = 0;
    while (alive_) {
      // A full buffer would leave a read of length zero, which can make no progress, so the space
      // is doubled first. This matters for idle clients, which begin with 64 bytes.
      if (have == buf.size()) buf.resize(buf.size() * 2);
      auto [ec, n] = co_await t_->readSome(asio::buffer(buf.data() + have, buf.size() - have));
      if (ec) {
        if (alive_) fail("read: " + ec.message());
        co_return;
      }
      have += n;
      std::size_t off = 0;
      while (off < have) {
        mqtt::DecodeResult r =
            v5_ ? decode5({buf.data() + off, have - off}) : mqtt::Decode({buf.data() + off, have - off}, SIZE_MAX);
        if (r.status == mqtt::DecodeResult::Status::Error) {
          fail("decode: " + r.error);
          co_return;
        }
        if (r.status == mqtt::DecodeResult::Status::NeedMore) {
          // Makes room for the whole packet once its size is known, rather than doubling step by
          // step. The resize keeps the undecoded bytes in place, and they move to the front after
          // the loop.
          if (r.packetSize > buf.size()) buf.resize(r.packetSize);
          break;
        }
        off += r.consumed;
        if (auto* ack = std::get_if<mqtt::ConnackPacket>(&r.packet)) {
          // Works for both protocol versions: decode5 copies the MQTT 5 reason code into
          // ReturnCode, and 0 means success in either.
          if (ack->ReturnCode != 0) {
            fail("CONNACK return code " + std::to_string(ack->ReturnCode));
            co_return;
          }
          sessionPresent_ = ack->SessionPresent;
          onConnack();
        } else {
          onPacket(r.packet);
        }
        // A handler may have called fail(), for example on a refused subscription. The packets
        // left in the buffer are then not processed.
        if (!alive_) co_return;
      }
      if (off > 0) {
        std::memmove(buf.data(), buf.data() + off, have - off);
        have -= off;
      }
      // One flush per read: the acknowledgements for all packets of the batch leave in a single
      // write instead of one write each.
      flush();
    }
  }

  // The two strings trade places: writeBuf_ holds the bytes being written and must not change
  // until the write completes, while handlers go on appending to out_. clear() normally keeps the
  // capacity, so the buffers are reused from round to round.
  asio::awaitable<void> writeLoop() {
    while (!out_.empty() && alive_) {
      std::swap(out_, writeBuf_);
      auto ec = co_await t_->write(asio::buffer(writeBuf_));
      writeBuf_.clear();
      if (ec) {
        if (alive_) fail("write: " + ec.message());
        break;
      }
      // writing_ is still true here. A refill started from onWritten only fills out_, its flush()
      // returns at once, and the loop condition picks up the new data.
      onWritten();
    }
    // Nothing suspends between the last look at out_ and this line, and everything runs on one
    // thread, so no data can be queued unnoticed in between.
    writing_ = false;
  }

  // An MQTT 5 packet from the server as the record of its kind (the acknowledgements a v5
  // client sends are those of MQTT 3.1.1 when they report success).
  static mqtt::DecodeResult decode5(std::span<const std::uint8_t> data) {
    mqtt::v5::DecodeResult r5 = mqtt::v5::Decode(data, SIZE_MAX);
    mqtt::DecodeResult r;
    r.consumed = r5.consumed;
    r.packetSize = r5.packetSize;
    r.error = r5.error;
    if (r5.status == mqtt::v5::DecodeResult::Status::NeedMore) return r;
    r.status = mqtt::DecodeResult::Status::Error;
    if (r5.status == mqtt::v5::DecodeResult::Status::Error) return r;
    r.status = mqtt::DecodeResult::Status::Packet;
    if (auto* a = std::get_if<mqtt::v5::Connack>(&r5.packet)) {
      mqtt::ConnackPacket c;
      c.SessionPresent = a->sessionPresent;
      c.ReturnCode = static_cast<std::uint8_t>(a->reason);
      r.packet = c;
    } else if (auto* p = std::get_if<mqtt::v5::Publish>(&r5.packet)) {
      r.packet = mqtt::PublishPacket(std::move(p->topic), std::move(p->payload), p->qos, p->retain, p->id);
    } else if (auto* a = std::get_if<mqtt::v5::PubResponse>(&r5.packet)) {
      switch (a->type) {
        case mqtt::MessageType::Puback: r.packet = mqtt::PubackPacket{{mqtt::MessageType::Puback}, a->id}; break;
        case mqtt::MessageType::Pubrec: r.packet = mqtt::PubrecPacket{{mqtt::MessageType::Pubrec}, a->id}; break;
        case mqtt::MessageType::Pubrel: {
          mqtt::PubrelPacket rel;
          rel.MessageID = a->id;
          r.packet = rel;
          break;
        }
        default: r.packet = mqtt::PubcompPacket{{mqtt::MessageType::Pubcomp}, a->id}; break;
      }
    } else if (auto* a = std::get_if<mqtt::v5::SubResponse>(&r5.packet)) {
      mqtt::SubackPacket ack;
      ack.MessageID = a->id;
      // Reduces the reason codes to the one distinction Subscriber makes. 0x87 becomes 0x80, a
      // refusal, while 0x02, granted at QoS 2, becomes 0; the granted QoS is not kept.
      for (auto rc : a->reasons) ack.ReturnCodes.push_back(static_cast<std::uint8_t>(rc) >= 0x80 ? 0x80 : 0);
      r.packet = ack;
    } else if (std::holds_alternative<mqtt::v5::Disconnect>(r5.packet)) {
      // Reported as an error so that readLoop ends the connection through fail(), with this text
      // as the reason.
      r.status = mqtt::DecodeResult::Status::Error;
      r.error = "DISCONNECT from the server";
    } else {
      // Whatever is left is passed on as a PINGRESP, a packet to which no client class here
      // reacts.
      r.packet = mqtt::PingrespPacket{};
    }
    return r;
  }

  std::unique_ptr<Transport> t_;
  std::size_t readBufferSize_;
  std::string writeBuf_;
  bool writing_ = false;
  bool alive_ = false;
  bool ready_ = false;
};

class Publisher final : public Client {
 public:
  // The process id in the client identifier keeps two generators running on one machine from
  // taking over each other's connections. The identifier table has 65536 entries so that a packet
  // identifier can index it directly; at QoS 0 it stays empty.
  Publisher(Run& run, Worker& w, int index, std::vector<std::string> topics)
      : Client(run, w, "tb" + std::to_string(::getpid()) + "-p" + std::to_string(index), 4096),
        index_(index),
        idState_(run.opt.qos > 0 ? 65536 : 0) {
    v5_ = run.opt.v5pubs < 0 || index < run.opt.v5pubs;
    for (auto& t : topics) templates_.push_back(std::make_unique<mqtt::PublishBody>(std::move(t), std::string()));
    seq_.assign(templates_.size(), 0);
  }

  // Written by the publisher's own thread only, which is why refill can load it, add and store
  // without an atomic increment. It is atomic because the coordinator reads it during the run.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> delivered{0};  // unique deliveries counted by subscribers
  // Copy of inflightLocal_ for the coordinator, which waits for it to reach 0 before it considers
  // the QoS 1/2 flows complete.
  std::atomic<int> inflight{0};
  // Set when the time is up, the count is reached or the connection fails, and never cleared. The
  // coordinator and the tick timer use it to tell when a publisher is done.
  std::atomic<bool> stopped{false};
  std::uint64_t acked = 0;  // QoS 1/2 flows completed (PUBACK or PUBCOMP)
  std::uint64_t lastAckNs = 0;

  // Called by subscribers (any thread) after counting a delivery of this publisher's message.
  void delivery() {
    delivered.fetch_add(1, std::memory_order_relaxed);
    if (waiting_.load(std::memory_order_relaxed) && waiting_.exchange(false)) {
      asio::post(executor(), [this] { refill(); });
    }
  }

  // Queues as many messages as rate, window and batch size allow, then writes. Runs on the
  // publisher's thread: after CONNACK/go, after each write, after acks, on wake-ups and ticks.
  void refill() {
    if (!run_.go.load(std::memory_order_acquire) || stopped.load(std::memory_order_relaxed) || closing_) return;
    const Options& o = run_.opt;
    const std::uint64_t now = nowNs();
    if (now >= run_.endNs) {
      stopped.store(true);
      return;
    }
    std::uint64_t budget = UINT64_MAX;
    const std::uint64_t mySent = sent.load(std::memory_order_relaxed);
    if (o.count > 0) {
      const auto count = static_cast<std::uint64_t>(o.count);
      if (mySent >= count) {
        stopped.store(true);
        return;
      }
      budget = count - mySent;
    }
    if (o.rate > 0) {
      // The number of messages that should have gone out by now; the 1 makes the first one due at
      // the start. At 1000 per second and 2.5 ms after the start, 2.5 is cut to 2 and gives 3 due;
      // with 1 sent, the budget is 2. Computing from the start time lets a late tick catch up
      // without the rate drifting.
      const auto due = static_cast<std::uint64_t>(o.rate * static_cast<double>(now - run_.startNs) / 1e9) + 1;
      budget = std::min(budget, due > mySent ? due - mySent : 0);
    }
    std::uint64_t n = 0;
    // The byte limit is tested before each message, so the last one may go beyond it. It bounds
    // how much piles up behind a write and how old the send time in a payload gets, since all
    // messages of one call carry the same now.
    while (n < budget && out_.size() < kBatchBytes && windowOpen(mySent + n)) {
      encodeOne(now);
      ++n;
    }
    if (n) sent.store(mySent + n, std::memory_order_relaxed);
    // True only if the closed window ended the loop, not the budget or the batch size; in those
    // cases a tick or the next completed write calls again.
    if (o.qos == 0 && o.window > 0 && n < budget && out_.size() < kBatchBytes) {
      waiting_.store(true);
      // The window is tested again after the flag is set. A delivery that came between the failed
      // test and the store saw waiting_ false and posted nothing, so its effect has to be noticed
      // here.
      if (windowOpen(mySent + n) && waiting_.exchange(false)) asio::post(executor(), [this] { refill(); });
    }
    flush();
  }

 protected:
  void onConnack() override { markReady(); }
  void onFailed() override { stopped.store(true); }

  void onWritten() override { refill(); }

  void onPacket(mqtt::ControlPacket& p) override {
    std::visit(
        [this](auto& pk) {
          using P = std::decay_t<decltype(pk)>;
          if constexpr (std::is_same_v<P, mqtt::PubackPacket>) {
            release(pk.MessageID, 1);
          } else if constexpr (std::is_same_v<P, mqtt::PubrecPacket>) {
            // PUBREC moves the flow to its second half but frees nothing: at QoS 2 the window slot
            // and the identifier are held until PUBCOMP. The PUBREL below is sent even if the
            // state does not match, so a repeated PUBREC still gets its answer.
            if (pk.MessageID < idState_.size() && idState_[pk.MessageID] == 1) {
              idState_[pk.MessageID] = 2;
            }
            mqtt::PubrelPacket rel;
            rel.MessageID = pk.MessageID;
            queue(rel);
          } else if constexpr (std::is_same_v<P, mqtt::PubcompPacket>) {
            release(pk.MessageID, 2);
          }
        },
        p);
    // An acknowledgement may have opened the window. The flush inside refill also sends a PUBREL
    // queued above, and readLoop flushes once more in case refill returned early.
    refill();
  }

 private:
  static constexpr std::size_t kBatchBytes = 32 * 1024;

  // At QoS 1/2 the window counts open flows. At QoS 0 it compares messages sent with messages that
  // have arrived, where one message counts as arrived for every fanout deliveries: with 4
  // subscribers, 4000 deliveries and a window of 1000, done is 1000 and sending may go on up to
  // 2000.
  bool windowOpen(std::uint64_t sentSoFar) const {
    const Options& o = run_.opt;
    if (o.qos > 0) return inflightLocal_ < o.window;
    if (o.window == 0) return true;
    const std::uint64_t done = delivered.load(std::memory_order_relaxed) / static_cast<std::uint64_t>(run_.fanout);
    return sentSoFar < done + static_cast<std::uint64_t>(o.window);
  }

  // Ends a flow only if it is in the expected state. A duplicate or unknown acknowledgement
  // changes nothing, otherwise inflightLocal_ would sink too far and the window would open wider
  // than asked for.
  void release(std::uint16_t id, std::uint8_t expectState) {
    if (id < idState_.size() && idState_[id] == expectState) {
      idState_[id] = 0;
      ++acked;
      lastAckNs = nowNs();
      --inflightLocal_;
      inflight.store(inflightLocal_, std::memory_order_relaxed);
    }
  }

  // Walks on from the last identifier, skipping 0 and those still in use, and wraps from 65535
  // through 0 to 1. Callers must have checked windowOpen first: with the window capped at 65535,
  // that guarantees a free identifier and so an end to the loop.
  std::uint16_t allocId() {
    for (;;) {
      nextId_ = static_cast<std::uint16_t>(nextId_ + 1);
      if (nextId_ != 0 && idState_[nextId_] == 0) break;
    }
    idState_[nextId_] = 1;
    ++inflightLocal_;
    inflight.store(inflightLocal_, std::memory_order_relaxed);
    return nextId_;
  }

  // Appends one complete PUBLISH to out_, taking the topics in turn. Sequence numbers run per
  // topic, so every stream a subscriber sees counts up from 0 without gaps, however many topics
  // the publisher serves.
  void encodeOne(std::uint64_t now) {
    const Options& o = run_.opt;
    const std::size_t t = cursor_;
    cursor_ = cursor_ + 1 == templates_.size() ? 0 : cursor_ + 1;
    const mqtt::PublishBody& body = *templates_[t];
    const std::uint16_t id = o.qos > 0 ? allocId() : 0;
    if (v5_) {
      mqtt::v5::Delivery d;
      d.qos = static_cast<std::uint8_t>(o.qos);
      d.id = id;
      if (!mqtt::v5::EncodePublish(sized(body), d, 0, out_)) throw std::runtime_error("message cannot be encoded");
      // The payload is the last part of a PUBLISH, so the head goes o.size bytes before the end of
      // what was just appended, over the zeros of the sized body. With 4 topics per publisher,
      // publisher 12 and topic 3 give stream 12 * 4 + 3 = 51.
      PayloadHead{static_cast<std::uint32_t>(index_ * run_.topicsPerPub + static_cast<int>(t)), seq_[t]++, now}.write(
          out_.data() + out_.size() - o.size);
      return;
    }
    // The header depends on the payload size only, so a template body with an empty payload
    // gives the right header once the size is added to its remaining length.
    std::optional<mqtt::PublishHeader> made =
        mqtt::MakePublishHeader(sized(body), static_cast<std::uint8_t>(o.qos), false, false, id);
    if (!made) throw std::runtime_error("message cannot be encoded (topic or size too large)");
    const mqtt::PublishHeader& h = *made;
    out_.append(reinterpret_cast<const char*>(h.head), h.headLen);
    out_.append(body.TopicName);
    out_.append(reinterpret_cast<const char*>(h.id), h.idLen);
    const std::size_t at = out_.size();
    // resize fills the new bytes with zeros, and the head is then written over the start of them.
    // The reference to the position is an index and not a pointer, because resize may move the
    // string.
    out_.resize(at + o.size);
    PayloadHead{static_cast<std::uint32_t>(index_ * run_.topicsPerPub + static_cast<int>(t)), seq_[t]++, now}.write(
        out_.data() + at);
  }

  // Returns the topic with a zero payload of the full size, built on first use and then kept, so
  // that no payload is allocated per message. The address serves as key because templates_ holds
  // the bodies through unique_ptr and is not changed after the constructor.
  const mqtt::PublishBody& sized(const mqtt::PublishBody& body) {
    auto& s = sizedCache_[&body];
    if (!s) s = std::make_unique<mqtt::PublishBody>(body.TopicName, std::string(run_.opt.size, '\0'));
    return *s;
  }

  int index_;
  std::vector<std::unique_ptr<mqtt::PublishBody>> templates_;
  std::unordered_map<const mqtt::PublishBody*, std::unique_ptr<mqtt::PublishBody>> sizedCache_;
  std::vector<std::uint64_t> seq_;
  std::size_t cursor_ = 0;
  std::vector<std::uint8_t> idState_;  // 0 free, 1 awaiting PUBACK/PUBREC, 2 awaiting PUBCOMP
  std::uint16_t nextId_ = 0;
  long inflightLocal_ = 0;
  std::atomic<bool> waiting_{false};
};

class Subscriber final : public Client {
 public:
  // persistent: connects with clean session 0; resume: comes back to such a session, which must
  // be present, and subscribes to nothing.
  Subscriber(Run& run, Worker& w, int index, std::vector<std::string> filters, bool persistent = false,
             bool resume = false)
      : Client(run, w, "tb" + std::to_string(::getpid()) + "-s" + std::to_string(index), 64 * 1024),
        filters_(std::move(filters)),
        resume_(resume) {
    // The returning subscriber of queued mode gets the same index as the first one and therefore
    // the same client identifier, which is how the broker recognises the session.
    cleanSession_ = !persistent;
    v5_ = run.opt.v5subs < 0 || index < run.opt.v5subs;
  }
  bool subscriber() const override { return true; }

 protected:
  void onConnack() override {
    // The broker starts sending queued messages without a new SUBSCRIBE, so there is no SUBACK to
    // wait for and CONNACK alone makes the client ready. A missing session counts as failed, which
    // lets runQueued give up at once instead of waiting out the drain time.
    if (resume_) {
      if (!sessionPresent_) {
        fail("no session present");
        return;
      }
      markReady();
      return;
    }
    if (v5_) {
      mqtt::v5::Subscribe s5;
      s5.id = 1;
      for (const auto& f : filters_) s5.filters.push_back({f, {static_cast<std::uint8_t>(run_.opt.qos)}});
      if (!mqtt::v5::Encode(s5, out_)) throw std::runtime_error("SUBSCRIBE cannot be encoded");
      // No flush is needed: readLoop flushes after it has handled the batch that contained the
      // CONNACK.
      return;
    }
    mqtt::SubscribePacket s;
    s.MessageID = 1;
    s.Topics = filters_;
    s.Qoss.assign(filters_.size(), static_cast<std::uint8_t>(run_.opt.qos));
    queue(s);
  }

  void onPacket(mqtt::ControlPacket& p) override {
    if (auto* pub = std::get_if<mqtt::PublishPacket>(&p)) {
      onPublish(*pub);
    } else if (auto* rel = std::get_if<mqtt::PubrelPacket>(&p)) {
      mqtt::PubcompPacket comp;
      comp.MessageID = rel->MessageID;
      queue(comp);
    } else if (auto* ack = std::get_if<mqtt::SubackPacket>(&p)) {
      for (auto code : ack->ReturnCodes) {
        if (code == 0x80) {
          fail("subscription refused");
          return;
        }
      }
      markReady();
    }
  }

 private:
  // Counts first and acknowledges afterwards. A payload without a readable head is left out of the
  // statistics but still acknowledged, since the broker would otherwise keep its flow open.
  void onPublish(const mqtt::PublishPacket& pub) {
    const std::uint64_t now = nowNs();
    PayloadHead h;
    if (PayloadHead::read(pub.Payload(), h)) {
      // Latency and the shared total take only deliveries that the tracker accepts; duplicates and
      // the like are recorded in w_.rx alone. The publisher is told only about these too, so a
      // duplicate does not open its QoS 0 window.
      if (tracker_.record(h.stream, h.seq, w_.rx)) {
        // The subtraction is unsigned, so a send time that is not earlier than now is recorded as
        // 0 instead of wrapping to a huge value.
        w_.latency.add(now > h.sentNs ? now - h.sentNs : 0);
        run_.uniqueTotal.fetch_add(1, std::memory_order_relaxed);
        // Undoes the numbering in encodeOne: with 4 topics per publisher, stream 51 belongs to
        // publisher 51 / 4 = 12. The bound below guards against stream numbers that do not belong
        // to this run, such as messages of another generator on the same topic.
        const auto p = static_cast<std::size_t>(h.stream) / static_cast<std::size_t>(run_.topicsPerPub);
        if (p < run_.publishers.size()) run_.publishers[p]->delivery();
      }
      w_.lastRecvNs = now;
    }
    if (pub.FixedHeader.Qos == 1) {
      mqtt::PubackPacket ack;
      ack.MessageID = pub.MessageID;
      queue(ack);
    } else if (pub.FixedHeader.Qos == 2) {
      mqtt::PubrecPacket rec;
      rec.MessageID = pub.MessageID;
      queue(rec);
    }
  }

  std::vector<std::string> filters_;
  bool resume_ = false;
  StreamTracker tracker_;
};

// Idle connection for connections mode: no keep alive, a small read buffer.
class IdleClient final : public Client {
 public:
  IdleClient(Run& run, Worker& w, int index)
      : Client(run, w, "tb" + std::to_string(::getpid()) + "-c" + std::to_string(index), 64) {}

 protected:
  void onConnack() override { markReady(); }
  void onPacket(mqtt::ControlPacket&) override {}
  // Keep alive 0 turns off the server's inactivity timeout. The idle connections send no PINGREQ,
  // so with another value the server could close them during the hold.
  int keepalive() const override { return 0; }
};

// Runs fn on the coordinator at most every step until it returns true or the deadline passes.
asio::awaitable<bool> waitUntil(std::function<bool()> fn, double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!fn()) {
    if (Clock::now() >= deadline) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(kTok);
  }
  co_return true;
}

// Starts clients [from, to) with at most opt.connectConcurrency attempts pending.
asio::awaitable<bool> startClients(Run& run, std::size_t from, std::size_t to, double timeout) {
  // Counts from earlier groups are subtracted, so the same counters serve subscribers and
  // publishers in turn. The groups must therefore be started one after the other, each settled
  // before the next.
  const int base = run.ready.load() + run.failed.load();
  const auto limit = static_cast<std::size_t>(std::max(1, run.opt.connectConcurrency));
  std::size_t next = from;
  auto settled = [&] { return static_cast<std::size_t>(run.ready.load() + run.failed.load() - base); };
  bool ok = co_await waitUntil(
      [&] {
        while (next < to && next - from - settled() < limit) run.clients[next++]->start();
        return next == to && settled() >= to - from;
      },
      timeout);
  co_return ok;
}

// Re-arms itself until all publishers of the worker have stopped. The handler holds the
// shared_ptr, which keeps the timer alive between ticks. Besides pacing the rate, the tick makes
// sure that a publisher with a closed window and no traffic still notices the deadline.
void tickPublishers(Worker& w, std::shared_ptr<asio::steady_timer> t, std::chrono::microseconds every, Run& run) {
  t->expires_after(every);
  t->async_wait([&w, t, every, &run](error_code ec) {
    if (ec) return;
    for (Publisher* p : w.publishers) p->refill();
    bool anyRunning = false;
    for (Publisher* p : w.publishers) anyRunning = anyRunning || !p->stopped.load();
    if (anyRunning) tickPublishers(w, t, every, run);
  });
}

struct PubsubResult {
  bool ok = false;
  double cpu = 0;
};

// Subscribers are completely set up before the first publisher connects, since a message published
// before its subscription exists would be counted as lost. On a setup failure it returns with
// res.ok false, and the caller still closes the connections and stops the workers.
asio::awaitable<void> coordinatePubsub(Run& run, PubsubResult& res) {
  const Options& o = run.opt;
  const std::size_t nsubs = static_cast<std::size_t>(o.subs);
  // Grows with the number of clients: 200 of them get 32 seconds per group.
  const double setupTimeout = 30 + static_cast<double>(run.clients.size()) / 100.0;
  if (!co_await startClients(run, 0, nsubs, setupTimeout) || run.failed.load() > 0) {
    run.noteError("subscribers did not all get their SUBACK");
    co_return;
  }
  if (!co_await startClients(run, nsubs, run.clients.size(), setupTimeout) || run.failed.load() > 0) {
    run.noteError("publishers did not all get their CONNACK");
    co_return;
  }
  // Subscriptions are settled once SUBACK is back; give the broker a moment all the same.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(100));
  co_await t.async_wait(kTok);

  const double cpu0 = cpuSeconds();
  run.startNs = nowNs();
  run.endNs = run.startNs + static_cast<std::uint64_t>(o.duration * 1e9);
  run.go.store(true, std::memory_order_release);
  // With a rate the timer does the pacing and runs every millisecond; at 10000 per second about 10
  // messages fall due per tick. Without one, completed writes and acknowledgements drive the
  // publishers and the tick is only a fallback.
  const auto tick = o.rate > 0 ? std::chrono::microseconds(1000) : std::chrono::microseconds(5000);
  for (auto& w : run.workers) {
    Worker* wp = w.get();
    asio::post(wp->io, [wp, tick, &run] {
      for (Publisher* p : wp->publishers) p->refill();
      if (!wp->publishers.empty()) tickPublishers(*wp, std::make_shared<asio::steady_timer>(wp->io), tick, run);
    });
  }

  // Waits for the end time even if --count has already stopped every publisher. The extra second
  // is only an upper limit for the polling.
  co_await waitUntil([&] { return nowNs() >= run.endNs; }, o.duration + 1);
  co_await waitUntil(
      [&] {
        std::uint64_t expected = 0;
        for (Publisher* p : run.publishers) {
          // sent is final only once the publisher has stopped, so the expected total is not
          // compared before that holds for all of them.
          if (!p->stopped.load() || p->inflight.load() > 0) return false;
          expected += p->sent.load() * static_cast<std::uint64_t>(run.fanout);
        }
        return run.uniqueTotal.load() >= expected;
      },
      o.drain);
  res.cpu = cpuSeconds() - cpu0;
  // Means that the setup succeeded and the measurement ran. If the drain time passes with messages
  // outstanding, this is still true and the difference appears as lost.
  res.ok = true;
}

asio::awaitable<void> closeAll(Run& run) {
  for (auto& c : run.clients) c->disconnect();
  asio::steady_timer t(co_await asio::this_coro::executor);
  // disconnect() only posts work to the other threads; the pause gives the DISCONNECT packets time
  // to leave before the caller stops the contexts.
  t.expires_after(std::chrono::milliseconds(300));
  co_await t.async_wait(kTok);
}

int runPubsub(Run& run) {
  const Options& o = run.opt;
  const auto nw = static_cast<std::size_t>(o.threads);
  auto topicOf = [&](int pub, int t) -> std::string {
    if (o.topics == "shared") return o.prefix + "/all";
    if (o.topics == "pairs") return o.prefix + "/p/" + std::to_string(pub);
    // Example with the default prefix: publisher 12 reaches subscriber 3 through tarqbench/x2/3/v,
    // which of all filters only tarqbench/+/3/# matches. Publishers 2 and 12 share that topic, but
    // their stream numbers keep them apart.
    return o.prefix + "/x" + std::to_string(pub % 10) + "/" + std::to_string(t) + "/v";
  };
  auto filterOf = [&](int sub) -> std::string {
    if (o.topics == "shared") return o.prefix + "/all";
    if (o.topics == "pairs") return o.prefix + "/p/" + std::to_string(sub);
    return o.prefix + "/+/" + std::to_string(sub) + "/#";
  };
  run.topicsPerPub = o.topics == "wildcard" ? std::max(1, o.subs) : 1;
  run.fanout = o.topics == "shared" ? o.subs : 1;
  if (o.subs == 0) run.fanout = 0;

  for (int s = 0; s < o.subs; ++s) {
    Worker& w = *run.workers[static_cast<std::size_t>(s) % nw];
    run.clients.push_back(std::make_unique<Subscriber>(run, w, s, std::vector<std::string>{filterOf(s)}));
  }
  for (int p = 0; p < o.pubs; ++p) {
    Worker& w = *run.workers[static_cast<std::size_t>(p) % nw];
    std::vector<std::string> topics;
    for (int t = 0; t < run.topicsPerPub; ++t) topics.push_back(topicOf(p, t));
    auto pub = std::make_unique<Publisher>(run, w, p, std::move(topics));
    run.publishers.push_back(pub.get());
    w.publishers.push_back(pub.get());
    run.clients.push_back(std::move(pub));
  }
  // A zero would also be a division by zero in Publisher::windowOpen. The expected count further
  // down asks for o.subs again and so stays 0 in this case.
  if (run.fanout == 0) run.fanout = 1;  // no subscribers: the closed loop would never open

  PubsubResult res;
  asio::co_spawn(
      run.workers[0]->io,
      [&]() -> asio::awaitable<void> {
        co_await coordinatePubsub(run, res);
        co_await closeAll(run);
        // stop() may be called from another thread. It makes each run() return even though reads
        // are still pending.
        for (auto& w : run.workers) w->io.stop();
      },
      asio::detached);

  run.runWorkers();

  // Everything below reads state that the stopped threads wrote.
  Histogram lat;
  RxCounts rx;
  std::uint64_t lastRecv = 0;
  for (auto& w : run.workers) {
    lat.merge(w->latency);
    rx.merge(w->rx);
    lastRecv = std::max(lastRecv, w->lastRecvNs);
  }
  std::uint64_t sent = 0, acked = 0, lastAck = 0;
  for (Publisher* p : run.publishers) {
    sent += p->sent.load();
    acked += p->acked;
    lastAck = std::max(lastAck, p->lastAckNs);
  }
  // The acknowledgement and receive rates are measured up to the last event, not to the end of the
  // drain phase, so idle waiting does not lower them: 64000 acknowledgements, the last after 4 s,
  // give 16000 per second.
  const double ackSecs = lastAck > run.startNs ? static_cast<double>(lastAck - run.startNs) / 1e9 : 0;
  const double ackRate = ackSecs > 0 ? static_cast<double>(acked) / ackSecs : 0;
  const std::uint64_t expected = sent * static_cast<std::uint64_t>(o.subs == 0 ? 0 : run.fanout);
  // Clamped at 0 because the numbers are unsigned and unique may exceed the expected count, for
  // instance when foreign messages arrive on the topic.
  const std::uint64_t lost = expected > rx.unique ? expected - rx.unique : 0;
  const double pubSecs = o.duration;
  const double recvSecs = lastRecv > run.startNs ? static_cast<double>(lastRecv - run.startNs) / 1e9 : 0;
  const double recvRate = recvSecs > 0 ? static_cast<double>(rx.unique) / recvSecs : 0;
  const double sendRate = static_cast<double>(sent) / pubSecs;
  const double us = 1000.0;

  // The strings built within the argument list live until the call returns, so their c_str()
  // pointers stay valid for it. The histogram holds nanoseconds, and dividing by us turns them
  // into microseconds.
  std::fprintf(
      stderr,
      "%s: %s qos%d %d pub -> %d sub (%s), %zu B, %s, window %ld, %d thread(s)%s\n"
      "  sent %" PRIu64 " (%.0f/s), acknowledged %" PRIu64 " (%.0f/s), delivered %" PRIu64
      " (%.0f/s)\n"
      "  lost %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64
      "\n"
      "  latency p50 %.0f us, p99 %.0f us, max %.0f us\n"
      "  generator CPU %.2f s (%.2f us per delivered message)%s%s\n",
      o.label.empty() ? "pubsub" : o.label.c_str(), transportName(o), o.qos, o.pubs, o.subs, o.topics.c_str(), o.size,
      o.rate > 0 ? (std::to_string(static_cast<long>(o.rate)) + "/s per publisher").c_str() : "max rate", o.window,
      o.threads, res.ok ? "" : " [FAILED]", sent, sendRate, acked, ackRate, rx.unique, recvRate, lost, rx.duplicate,
      rx.reordered, static_cast<double>(lat.quantile(0.5)) / us, static_cast<double>(lat.quantile(0.99)) / us,
      static_cast<double>(lat.max()) / us, res.cpu, rx.unique ? res.cpu * 1e6 / static_cast<double>(rx.unique) : 0.0,
      run.firstError.empty() ? "" : "\n  error: ", run.firstError.c_str());

  std::printf(
      "{\"label\":\"%s\",\"mode\":\"pubsub\",\"ok\":%s,\"transport\":\"%s\",\"qos\":%d,\"pubs\":%d,\"subs\":%d,"
      "\"topics\":\"%s\",\"size\":%zu,\"rate\":%.0f,\"window\":%ld,\"threads\":%d,\"duration\":%.3f,"
      "\"sent\":%" PRIu64 ",\"acked\":%" PRIu64 ",\"unacked\":%" PRIu64 ",\"ack_rate\":%.1f,\"expected\":%" PRIu64
      ",\"received\":%" PRIu64 ",\"unique\":%" PRIu64 ",\"lost\":%" PRIu64 ",\"duplicated\":%" PRIu64
      ",\"reordered\":%" PRIu64
      ",\"send_rate\":%.1f,\"recv_rate\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
      "\"gen_cpu_s\":%.3f,\"dropped_connections\":%d,\"error\":\"%s\"}\n",
      jsonEscape(o.label).c_str(), res.ok ? "true" : "false", transportName(o), o.qos, o.pubs, o.subs, o.topics.c_str(),
      o.size, o.rate, o.window, o.threads, o.duration, sent, acked, o.qos > 0 ? sent - acked : 0, ackRate, expected,
      rx.received, rx.unique, lost, rx.duplicate, rx.reordered, sendRate, recvRate,
      static_cast<double>(lat.quantile(0.5)) / us, static_cast<double>(lat.quantile(0.99)) / us,
      static_cast<double>(lat.max()) / us, res.cpu, run.dropped.load(), jsonEscape(run.firstError).c_str());
  std::fflush(stdout);
  return res.ok ? 0 : 1;
}

// queued mode: sessions filled while their subscribers are away, then drained.
int runQueued(Run& run) {
  const Options& o = run.opt;
  const auto nw = static_cast<std::size_t>(o.threads);
  const std::string topic = o.prefix + "/all";
  const auto nsubs = static_cast<std::size_t>(o.subs);
  const auto npubs = static_cast<std::size_t>(o.pubs);
  // Each message goes to every subscriber, as in the shared layout. The lower bound of 1 keeps the
  // divisor in Publisher::windowOpen from being 0.
  run.fanout = std::max(1, o.subs);
  for (int s = 0; s < o.subs; ++s) {
    Worker& w = *run.workers[static_cast<std::size_t>(s) % nw];
    run.clients.push_back(std::make_unique<Subscriber>(run, w, s, std::vector<std::string>{topic}, true));
  }
  for (int p = 0; p < o.pubs; ++p) {
    Worker& w = *run.workers[static_cast<std::size_t>(p) % nw];
    auto pub = std::make_unique<Publisher>(run, w, p, std::vector<std::string>{topic});
    run.publishers.push_back(pub.get());
    w.publishers.push_back(pub.get());
    run.clients.push_back(std::move(pub));
  }
  // The returning subscribers: new connections under the same identifiers.
  for (int s = 0; s < o.subs; ++s) {
    Worker& w = *run.workers[static_cast<std::size_t>(s) % nw];
    run.clients.push_back(std::make_unique<Subscriber>(run, w, s, std::vector<std::string>{}, true, true));
  }

  bool ok = false;
  double publishSecs = 0, drainSecs = 0, cpu = 0;
  std::uint64_t expected = 0;
  std::uint64_t drainStartNs = 0;
  asio::co_spawn(
      run.workers[0]->io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        if (!co_await startClients(run, 0, nsubs, 30) || run.failed.load() > 0) {
          run.noteError("subscribers did not all get their SUBACK");
          co_return;
        }
        // Only the connections end here; the sessions and their subscriptions stay at the broker.
        // Since disconnect() marks the clients as closing, they do not show up in the dropped
        // count tested later.
        for (std::size_t i = 0; i < nsubs; ++i) run.clients[i]->disconnect();
        t.expires_after(std::chrono::milliseconds(500));  // the broker keeps the sessions by then
        co_await t.async_wait(kTok);
        if (!co_await startClients(run, nsubs, nsubs + npubs, 30) || run.failed.load() > 0) {
          run.noteError("publishers did not all get their CONNACK");
          co_return;
        }
        run.startNs = nowNs();
        run.endNs = run.startNs + static_cast<std::uint64_t>(3600e9);  // the count ends each publisher
        run.go.store(true, std::memory_order_release);
        for (auto& w : run.workers) {
          Worker* wp = w.get();
          asio::post(wp->io, [wp, &run] {
            for (Publisher* p : wp->publishers) p->refill();
            if (!wp->publishers.empty()) {
              tickPublishers(*wp, std::make_shared<asio::steady_timer>(wp->io), std::chrono::microseconds(5000), run);
            }
          });
        }
        const bool published = co_await waitUntil(
            [&] {
              for (Publisher* p : run.publishers) {
                if (!p->stopped.load() || p->inflight.load() > 0) return false;
              }
              return true;
            },
            o.duration + 120);
        publishSecs = static_cast<double>(nowNs() - run.startNs) / 1e9;
        // A dropped publisher also counts as stopped, so the wait above can succeed although
        // messages are missing. The dropped count exposes that case.
        if (!published || run.dropped.load() > 0) {
          run.noteError("the publishers did not finish");
          co_return;
        }
        for (Publisher* p : run.publishers) expected += p->sent.load() * static_cast<std::uint64_t>(o.subs);
        t.expires_after(std::chrono::milliseconds(200));
        co_await t.async_wait(kTok);
        const double cpu0 = cpuSeconds();
        drainStartNs = nowNs();
        // A worker that receives nothing during the drain must not contribute an older time to the
        // maximum that is taken after the run.
        for (auto& w : run.workers) w->lastRecvNs = 0;
        // The clock and the CPU measurement are already running, so the drain time includes
        // reconnecting. Queued messages may start to arrive before the last subscriber is back.
        if (!co_await startClients(run, nsubs + npubs, run.clients.size(), 30) || run.failed.load() > 0) {
          run.noteError("the subscribers did not all find their sessions");
          co_return;
        }
        ok = co_await waitUntil([&] { return run.uniqueTotal.load() >= expected; }, o.drain);
        drainSecs = static_cast<double>(nowNs() - drainStartNs) / 1e9;
        cpu = cpuSeconds() - cpu0;
        if (!ok) run.noteError("not every queued message arrived within the drain time");
      },
      [&](std::exception_ptr) {
        asio::co_spawn(
            run.workers[0]->io,
            [&]() -> asio::awaitable<void> {
              co_await closeAll(run);
              for (auto& w : run.workers) w->io.stop();
            },
            asio::detached);
      });

  run.runWorkers();

  RxCounts rx;
  std::uint64_t lastRecv = 0;
  for (auto& w : run.workers) {
    rx.merge(w->rx);
    lastRecv = std::max(lastRecv, w->lastRecvNs);
  }
  // After a full drain the time ends at the last delivery, which removes the up to 5 ms by which
  // the polling notices it late. If messages are missing, the whole time waited is kept.
  if (ok && lastRecv > drainStartNs) drainSecs = static_cast<double>(lastRecv - drainStartNs) / 1e9;
  std::uint64_t sent = 0, acked = 0;
  for (Publisher* p : run.publishers) {
    sent += p->sent.load();
    acked += p->acked;
  }
  const std::uint64_t lost = expected > rx.unique ? expected - rx.unique : 0;
  const double drainRate = drainSecs > 0 ? static_cast<double>(rx.unique) / drainSecs : 0;
  std::fprintf(stderr,
               "%s: qos%d, %d publisher(s) x %ld messages queued for %d absent subscriber(s)%s\n"
               "  published in %.2f s; drained %" PRIu64 " of %" PRIu64
               " in %.2f s (%.0f/s)\n"
               "  lost %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64
               "\n"
               "  generator CPU %.2f s while draining%s%s\n",
               o.label.empty() ? "queued" : o.label.c_str(), o.qos, o.pubs, o.count, o.subs, ok ? "" : " [FAILED]",
               publishSecs, rx.unique, expected, drainSecs, drainRate, lost, rx.duplicate, rx.reordered, cpu,
               run.firstError.empty() ? "" : "\n  error: ", run.firstError.c_str());
  std::printf(
      "{\"label\":\"%s\",\"mode\":\"queued\",\"ok\":%s,\"qos\":%d,\"pubs\":%d,\"subs\":%d,\"count\":%ld,"
      "\"sent\":%" PRIu64 ",\"acked\":%" PRIu64 ",\"expected\":%" PRIu64 ",\"received\":%" PRIu64 ",\"unique\":%" PRIu64
      ",\"lost\":%" PRIu64 ",\"duplicated\":%" PRIu64 ",\"reordered\":%" PRIu64
      ",\"publish_secs\":%.3f,\"drain_secs\":%.3f,\"drain_rate\":%.1f,\"gen_cpu_s\":%.3f,"
      "\"dropped_connections\":%d,\"error\":\"%s\"}\n",
      jsonEscape(o.label).c_str(), ok ? "true" : "false", o.qos, o.pubs, o.subs, o.count, sent, acked, expected,
      rx.received, rx.unique, lost, rx.duplicate, rx.reordered, publishSecs, drainSecs, drainRate, cpu,
      run.dropped.load(), jsonEscape(run.firstError).c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// The connect rate covers the time until CONNACK, not just the TCP connection, because
// startClients waits for ready. At most --concurrency attempts run at once, so that setting
// influences the result.
int runConnections(Run& run) {
  const Options& o = run.opt;
  const auto nw = static_cast<std::size_t>(o.threads);
  for (int k = 0; k < o.conns; ++k) {
    run.clients.push_back(std::make_unique<IdleClient>(run, *run.workers[static_cast<std::size_t>(k) % nw], k));
  }
  bool ok = false;
  double connectSecs = 0;
  double cpu = 0;
  asio::co_spawn(
      run.workers[0]->io,
      [&]() -> asio::awaitable<void> {
        const double cpu0 = cpuSeconds();
        const std::uint64_t t0 = nowNs();
        ok = co_await startClients(run, 0, run.clients.size(), 60 + o.conns / 100.0);
        connectSecs = static_cast<double>(nowNs() - t0) / 1e9;
        cpu = cpuSeconds() - cpu0;
        // The runner reads the broker's memory while the connections are held.
        std::printf("{\"phase\":\"holding\",\"connected\":%d,\"failed\":%d}\n", run.ready.load(), run.failed.load());
        // Standard output is buffered in full when it goes to a pipe, and without this flush a
        // reader would see the line only after the hold is over.
        std::fflush(stdout);
        // The condition is never true, so this simply waits for the hold time while the clients
        // keep running.
        co_await waitUntil([] { return false; }, o.hold);
        co_await closeAll(run);
        for (auto& w : run.workers) w->io.stop();
      },
      asio::detached);

  run.runWorkers();

  const int connected = run.ready.load();
  const double rate = connectSecs > 0 ? connected / connectSecs : 0;
  // ready is never decreased, so connections that break during the hold do not make the run fail;
  // they are reported as dropped.
  ok = ok && connected == o.conns;
  std::fprintf(stderr,
               "%s: %d of %d connections in %.2f s (%.0f connects/s), %d failed, %d dropped while held%s\n"
               "  generator CPU %.2f s%s%s\n",
               o.label.empty() ? "connections" : o.label.c_str(), connected, o.conns, connectSecs, rate,
               run.failed.load(), run.dropped.load(), ok ? "" : " [FAILED]", cpu,
               run.firstError.empty() ? "" : "\n  error: ", run.firstError.c_str());
  std::printf(
      "{\"label\":\"%s\",\"mode\":\"connections\",\"ok\":%s,\"transport\":\"%s\",\"conns\":%d,\"connected\":%d,"
      "\"failed\":%d,\"dropped_connections\":%d,\"connect_secs\":%.3f,\"connect_rate\":%.1f,\"gen_cpu_s\":%.3f,"
      "\"error\":\"%s\"}\n",
      jsonEscape(o.label).c_str(), ok ? "true" : "false", transportName(o), o.conns, connected, run.failed.load(),
      run.dropped.load(), connectSecs, rate, cpu, jsonEscape(run.firstError).c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // On the heap and never destroyed in the normal course, since clients and coroutines refer to it
  // until the process exits.
  auto run = std::make_unique<Run>();
  if (!parseOptions(argc, argv, run->opt)) {
    std::cerr << kUsage;
    return 2;
  }
  // Many connections need many descriptors.
  rlimit rl{};
  // Raises the soft limit to the hard one, which needs no privileges. A failure is ignored:
  // connections beyond the limit then fail one by one and are counted.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  error_code ec;
  // Accepts numeric IPv4 and IPv6 addresses only and does no name lookup, so "localhost" is
  // refused here.
  auto addr = asio::ip::make_address(run->opt.host, ec);
  if (ec) {
    std::cerr << "bad --host: " << ec.message() << "\n";
    return 2;
  }
  run->endpoint = tcp::endpoint(addr, run->opt.port);
  run->subEndpoint = tcp::endpoint(addr, run->opt.subPort ? run->opt.subPort : run->opt.port);
  // One worker per thread, made before the run functions create clients, which take their executor
  // from a worker.
  for (int i = 0; i < run->opt.threads; ++i) run->workers.push_back(std::make_unique<Worker>());

  const int rc = run->opt.mode == "connections" ? runConnections(*run)
                 : run->opt.mode == "queued"    ? runQueued(*run)
                                                : runPubsub(*run);
  // Connections and coroutine frames are left to the process exit: every thread has stopped.
  std::fflush(nullptr);
  // _Exit runs no destructors and does not flush the stdio buffers, hence the fflush before it.
  // The exit status is 0 for a successful run and 1 for a failed one; 2 is used above for bad
  // options.
  std::_Exit(rc);
}
