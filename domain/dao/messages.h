// Stored messages: the table message, and message_count, which its triggers keep.
#pragma once

#include "domain/dao/dao.h"
#include "domain/dao/store.h"
#include "util/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dao {

// Which of a user's messages a page lists.
struct MessageQuery {
  std::string_view username;
  const Value* topic = nullptr;        // one topic, or every topic
  const TimeWindow* window = nullptr;  // or any time
  std::int64_t length = -1;            // rows at most (negative: no bound)
  std::int64_t offset = 0;
};

// The user's messages, highest identifier first, each handed to row until it answers false.
util::Error MessagesPage(const MessageQuery& q, const std::function<bool(const Message&)>& row);

// The number of the user's messages (on one topic, when given), from message_count.
util::Result<std::int64_t> CountMessages(std::string_view username, const Value* topic = nullptr);

// One topic's newest stored values of the user, newest first: (timestamp, content) until row
// answers false; at most limit rows. Content NULL is handed over as the empty text.
util::Error MessageSeries(std::string_view username, std::string_view topic, const TimeWindow* window,
                          std::int64_t limit, const std::function<bool(std::int64_t, std::string)>& row);

// Deletes the user's message with this identifier; the number deleted (0 or 1).
util::Result<std::int64_t> DeleteMessage(std::string_view username, std::int64_t id);

// Deletes the user's messages on a topic; the number deleted.
util::Result<std::int64_t> DeleteMessagesOnTopic(std::string_view username, const Value& topic);

// A message to store, as the broker saw it.
struct NewMessage {
  std::string_view username;
  std::string_view clientID;
  std::string_view topic;
  std::string_view payload;
  std::int64_t timestamp = 0;
};

// One handle that stores messages in transactions of several, for the bridge's writer.
class MessageWriter {
 public:
  static util::Result<MessageWriter> Open();

  util::Error Begin();
  util::Error Commit();
  // Rolls back the transaction, if one is open.
  void Abandon();

  // Whether anyone declared topic. Within a transaction each topic is looked up once: the
  // answer cannot change before the transaction ends, as it holds the write lock.
  util::Result<bool> Declared(std::string_view topic);
  // Stores m when its topic is declared: true when a row was written, false (no error) when
  // nobody declared the topic.
  util::Result<bool> Store(const NewMessage& m);

 private:
  explicit MessageWriter(util::DB db) : db_(std::move(db)) {}
  util::DB db_;
  // The two statements, prepared at their first use and kept for the handle's life.
  std::optional<util::Stmt> lookup_;
  std::optional<util::Stmt> insert_;
  bool inTransaction_ = false;
  std::unordered_map<std::string, bool> declared_;  // this transaction's look-ups
};

// Turns write-ahead logging on for the file (kept in the file).
util::Error UseWriteAheadLog();

// --- Retention: bounded deletes, each in a transaction of its own, so writers are never held
// long.

// Deletes at most batch of the oldest messages older than cutoff; the number deleted.
util::Result<std::int64_t> DeleteOldMessages(std::int64_t cutoff, std::int64_t batch);

// Topics that hold more than maxRows messages, by message_count.
util::Result<std::vector<std::string>> TopicsOverRows(std::int64_t maxRows);

// The identifier of the topic's keep-th newest message (counting from 1); nothing when it holds
// fewer.
util::Result<std::optional<std::int64_t>> NthNewestMessage(std::string_view topic, std::int64_t keep);

// Deletes at most batch of the topic's messages with an identifier below id; the number deleted.
util::Result<std::int64_t> DeleteMessagesBefore(std::string_view topic, std::int64_t id, std::int64_t batch);

}  // namespace dao
