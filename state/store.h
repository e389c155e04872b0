// The broker's state on disk, data/state.db: retained messages and persistent sessions, kept
// apart from data/tarq.db so that its writing never competes with the message store's writer.
//
// Changes are queued in memory (a mutex and a few map operations; never a disk access) and one
// writer thread commits everything queued in one transaction at most `interval` after the first
// change arrived (group commit). Changes to the same retained topic or the same session that
// meet in one batch are folded into the last one.
//
// A commit writes what changed and nothing else. Retained messages are one row per topic. A
// session is a row of its own (user, last seen, expiry), a row per subscription and per inbound
// identifier awaiting PUBREL, and a row per message it keeps, which refers to the message's row:
// a message kept by several sessions is written once. The writer remembers what the file holds
// (which rows each session has, which message bodies in memory they stand for) and compares each
// session's snapshot with it: a message queued adds a row, an acknowledged one removes its row, a
// message sent updates its row's identifier; the session's own row and its subscriptions are
// written only when they changed. A transaction that fails (a full disk, a file
// locked by another process) loses nothing: its changes go back into the queue, behind anything
// newer for the same topic or session, and are tried again one interval later; failures are
// counted (tarq_state_commit_failures_total) and logged. Flush commits what is queued and returns
// once it is on disk or the attempt failed; the destructor flushes too.
//
// The file carries its schema version in PRAGMA user_version. Open refuses a file of a newer
// version (Errc::newerSchema); a file that cannot be read as a database of ours is moved aside to
// <path>.damaged, logged, and replaced by an empty one.
#pragma once

#include "util/error.h"
#include "util/guarded.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace util {
class Database;
class DB;
class Stmt;
}  // namespace util

namespace state {

// The version this tarq writes and reads.
// 1: every message stored in its session's row; 2: messages in rows of their own, shared.
inline constexpr int kSchemaVersion = 2;

enum class Errc { newerSchema = 1, openFailed = 2 };
const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace state

template <>
struct std::is_error_code_enum<state::Errc> : std::true_type {};

namespace state {

struct RetainedRecord {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  std::string props;           // MQTT 5 message properties as on the wire, without their length; empty: none
  std::int64_t expiresAt = 0;  // seconds since the Unix epoch; 0: never
};

// One message kept for a session: queued while its client was away, or sent and not yet
// acknowledged (inflight, with its packet identifier; pubrel: only the PUBREL is owed).
struct SessionMessage {
  std::uint64_t seq = 0;  // order within the session
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  std::uint16_t packetID = 0;  // 0: queued, not sent yet
  bool pubrel = false;
  std::string props;           // MQTT 5 message properties as on the wire, without their length; empty: none
  std::int64_t expiresAt = 0;  // seconds since the Unix epoch; 0: never
  // The message in memory, shared by every session that holds it (none: compared by content).
  // A body the file holds already (Store::Holds) needs no topic, payload or properties: it is
  // known by this alone.
  std::shared_ptr<const void> body;
};

struct SessionRecord {
  std::string clientID;
  std::string username;
  std::int64_t lastSeen = 0;                 // seconds since the Unix epoch; 0 while connected
  std::map<std::string, std::uint8_t> subs;  // filter as subscribed (with "$share/..."), QoS
  std::vector<SessionMessage> messages;      // in order of seq
  std::vector<std::uint16_t> awaitingRel;    // inbound QoS 2 identifiers awaiting PUBREL
  std::uint32_t expiryInterval = 0;          // MQTT 5 session expiry interval, seconds; 0: the broker's sessionExpiry
};

class Store {
 public:
  // Opens (or creates) the file at path. interval: the longest a change waits in memory.
  static util::Result<std::unique_ptr<Store>> Open(const std::string& path, std::chrono::milliseconds interval);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // What the file holds (read at start-up, before changes are queued).
  util::Result<std::vector<RetainedRecord>> LoadRetained();
  util::Result<std::vector<SessionRecord>> LoadSessions();

  // Queue a change; return at once.
  void PutRetained(RetainedRecord r);
  void DeleteRetained(const std::string& topic);
  // The session changed: at the next commit the writer calls snapshot (on its own thread, never
  // under the store's lock) and stores what it returns in place of the session; none deletes it.
  // Many changes of one session before a commit cost one snapshot.
  using Snapshot = std::function<std::optional<SessionRecord>()>;
  void PutSession(const std::string& clientID, Snapshot snapshot);
  void DeleteSession(const std::string& clientID);
  // For a snapshot, on the writer's thread: whether the file holds the message of this body
  // already, in which case the snapshot may leave its topic, payload and properties out.
  bool Holds(const void* body) const;

  // Commits every change queued before the call; returns once it is on disk (or the attempt
  // failed, which is logged; the changes stay queued).
  void Flush();

  // Transactions committed so far, changes they carried, and transactions that failed (for the
  // tests and the log); rows of session messages and of messages written (inserted or updated)
  // and deleted so far.
  std::uint64_t Commits() const;
  std::uint64_t ChangesWritten() const;
  std::uint64_t Failures() const;
  struct RowCounts {
    std::uint64_t sessionRowsWritten = 0;  // session_msg
    std::uint64_t sessionRowsDeleted = 0;
    std::uint64_t messageRowsWritten = 0;  // message
    std::uint64_t messageRowsDeleted = 0;
  };
  RowCounts Rows() const;

 private:
  Store(std::unique_ptr<util::Database> file, util::DB db, std::chrono::milliseconds interval);
  void run();
  struct Batch {
    std::unordered_map<std::string, std::optional<RetainedRecord>> retained;  // none: delete
    std::unordered_map<std::string, Snapshot> sessions;                       // empty: delete
    bool empty() const { return retained.empty() && sessions.empty(); }
  };
  util::Error write(Batch& b);
  // What the file holds, as the writer last committed it (see above); the writer's alone.
  struct mirror;
  struct mirrorRow;
  util::Error learn();
  util::Error release(const mirrorRow& r, util::Stmt& delMessage);
  util::Error writeSession(const std::string& id, SessionRecord& s);
  util::Error removeSession(const std::string& id);
  // The queue of changes and the writer's progress, reachable only through its lock.
  struct queueState {
    Batch pending;
    std::chrono::steady_clock::time_point firstQueued{};
    bool writing = false;           // the writer holds a batch taken from pending
    std::uint64_t flushAsked = 0;   // Flush calls so far (each one's ticket)
    std::uint64_t flushServed = 0;  // the tickets answered by an attempt begun after them
    bool stop = false;
    bool stopped = false;  // the writer has ended
    std::uint64_t commits = 0;
    std::uint64_t changes = 0;
    std::uint64_t failures = 0;
    RowCounts rows;
  };
  using QueueLock = util::Locked<std::unique_lock<std::mutex>, queueState>;
  // Counts a change just queued (first: the queue was empty before it) and wakes the writer.
  void queued(QueueLock& q, bool first);
  // Puts the changes of a failed batch back where nothing newer took their place.
  static void requeue(queueState& q, Batch& b);

  // The file: read by the loads before the writer has anything to do, then the writer's alone.
  std::unique_ptr<util::Database> file_;
  std::unique_ptr<util::DB> db_;
  std::unique_ptr<mirror> mirror_;
  const std::chrono::milliseconds interval_;

  mutable util::Guarded<queueState, std::mutex> q_;
  std::condition_variable wake_;  // the writer waits here
  std::condition_variable done_;  // Flush waits here
  std::thread writer_;
};

}  // namespace state
