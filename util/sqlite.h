// SQLite database files. A Database names one file and keeps a small pool of open connections
// to it; every operation takes its own handle with Open() and gives it back when the handle goes
// out of scope. Connections keep their prepared statements, so a look-up costs no open() and no
// re-parse. Statements always bind values to "?" placeholders.
//
// The process's main database (accounts, topics, stored messages) is MainDatabase(), whose file
// main names at start (data/tarq.db); OpenDB(), ProbeDB(), BackupDB() and CloseIdleConnections()
// act on it.
//
//   auto db = util::OpenDB();
//   if (!db) return db.error();
//   auto st = db->Prepare("select id from user where username = ?");
//   if (!st) return st.error();
//   st->Bind(1, name);
//   while (st->Step()) id = st->Int64(0);
//   if (st->Err()) return st->Err();
#pragma once

#include "util/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace util {

inline constexpr const char* driverName = "sqlite3";

// The category of SQLite's failures: the value of such an error's code is SQLite's extended
// result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...), its text SQLite's message.
const std::error_category& sqliteCategory();
// The main database's file unless main names another (SetMainDatabase).
inline constexpr const char* dataSourceName = "data/tarq.db";

class Conn;
class Database;

// A prepared statement borrowed from its connection's cache. It is reset and its bindings
// cleared when the Stmt is destroyed. A Stmt must not outlive the DB it came from.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, std::int64_t value);
  Stmt& BindBlob(int index, std::string_view bytes);
  Stmt& BindNull(int index);

  // Advances to the next row: true when a row is there, false when done or failed (see Err).
  bool Step();
  // Runs the statement to its end; returns the error, if any.
  util::Error Exec();
  // Makes the statement ready to be bound and run again: reset, bindings and error cleared.
  Stmt& Reset();
  const util::Error& Err() const { return err_; }

  std::int64_t Int64(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  friend class DB;
  // inUse: the cache's busy flag of a cached statement (cleared on destruction); nullptr for a
  // statement prepared just for this Stmt, which is finalised on destruction.
  Stmt(sqlite3_stmt* s, sqlite3* db, bool* inUse) : stmt_(s), db_(db), inUse_(inUse) {}
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  bool* inUse_;
  util::Error err_;
};

// One handle on the database, for the length of one operation.
class DB {
 public:
  DB(DB&&) noexcept;
  DB& operator=(DB&&) = delete;
  ~DB();  // returns the connection to its database's pool

  util::Result<Stmt> Prepare(std::string_view sql);
  util::Error Exec(std::string_view sql);  // runs SQL without parameters
  util::Error Begin();
  util::Error Commit();
  util::Error Rollback();
  std::int64_t Changes() const;
  // Whether a transaction is open on this handle.
  bool InTransaction() const;
  std::int64_t LastInsertId() const;
  sqlite3* raw() const;

 private:
  friend class Database;
  DB(Database* owner, std::unique_ptr<Conn> c);
  Database* owner_;
  std::unique_ptr<Conn> conn_;
};

// One database file and its pool of idle connections. Handles must not outlive it.
class Database {
 public:
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Path() const { return path_; }

  // Opens a handle on the file (read-write, created when missing; serialised threading mode;
  // busy timeout 5000 ms). The file is opened at the first statement, so a missing directory
  // shows as the error of the first Prepare or Exec.
  util::Result<DB> Open();

  // Opens the file on a connection of its own (outside the pool, not created when missing),
  // reads its schema and closes it: the error when the file cannot be opened or read, waiting
  // at most a second for a lock. For the health check, which must see the file as it is now.
  util::Error Probe() const;

  // Copies the file with SQLite's online backup (a consistent picture, taken while others go
  // on writing) into a file of its own in the same directory, which is removed from the
  // directory at once: returns the descriptor of the copy, positioned at its start, for the
  // caller to read and close.
  util::Result<int> Backup() const;

  // Closes the idle connections of the pool; the next Open opens the file afresh (after the
  // file was replaced or moved, or between tests that change the working directory).
  void CloseIdle();

 private:
  friend class DB;
  void giveBack(std::unique_ptr<Conn> c);
  struct pool;
  const std::string path_;
  std::unique_ptr<pool> pool_;
};

// The main database. Its file is dataSourceName until SetMainDatabase names another; the name
// is relative to the working directory.
Database& MainDatabase();
// Names the main database's file; main calls it before the first handle is opened. Idle
// connections to a previous file are closed.
void SetMainDatabase(const std::string& path);

// The same as MainDatabase().Open(), Probe(), Backup() and CloseIdle().
util::Result<DB> OpenDB();
util::Error ProbeDB();
util::Result<int> BackupDB();
void CloseIdleConnections();

}  // namespace util
