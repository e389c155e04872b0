// The schema of the database file: the four tables of the records in dao.h, and message_count
// with the triggers that keep it. This is the one place that creates tables and triggers; the
// start-up preparation (main) and the tests call it.
#pragma once

#include "util/error.h"

namespace util {
class DB;
}

namespace dao {

enum class Table { User, Topic, Message, Project };

// The tables in the order of creation.
inline constexpr Table kTables[] = {Table::User, Table::Topic, Table::Message, Table::Project};

// Creates table t when the file lacks it ("create table if not exists"). prepared, when given,
// receives the outcome of preparing the statement (the file itself is opened there).
util::Error CreateTable(util::DB& db, Table t, util::Error* prepared = nullptr);

// Per-user, per-topic row counts of the table message, kept by triggers in the table
// message_count, so that the message listing answers its total without counting rows. Creates
// message_count and its triggers when the file lacks them, filling it from the rows already
// there, in one transaction. Idempotent. Every writer of the file, this program or another,
// keeps the counts right through the triggers. The table message must exist.
util::Error InitMessageCounts(util::DB& db);

// The column user.credver (when the file lacks it; 0 for every existing account): the
// account's credential version, raised by every change of its password, so that access tokens
// issued before a change can be told apart. Idempotent.
util::Error AddCredentialVersion(util::DB& db);

// Every table in order, the credential version, then the message counts.
util::Error CreateSchema(util::DB& db);

}  // namespace dao
