// The connection pool of a Database. Idle connections wait in a small free list; a DB handle
// owns one connection for its lifetime and gives it back when destroyed. Each connection keeps
// its prepared statements keyed by SQL text, so repeated operations skip parsing.
#include "util/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

namespace {
constexpr int busyTimeoutMs = 5000;
// ProbeDB waits at most this long for a lock.
constexpr int probeTimeoutMs = 1000;
constexpr std::size_t maxIdleConns = 16;
constexpr std::size_t maxCachedStmts = 128;

class sqliteErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int rc) const override { return sqlite3_errstr(rc); }
};

util::Error sqliteError(sqlite3* db, int rc) {
  if (db) {
    const int ext = sqlite3_extended_errcode(db);
    return util::Error(std::error_code(ext != SQLITE_OK ? ext : rc, sqliteCategory()), sqlite3_errmsg(db));
  }
  return util::Error(std::error_code(rc, sqliteCategory()), sqlite3_errstr(rc));
}
}  // namespace

const std::error_category& sqliteCategory() {
  static const sqliteErrors c;
  return c;
}

class Conn {
 public:
  explicit Conn(const std::string& path) : path_(path) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c->stmt);
    if (db_) sqlite3_close_v2(db_);
  }

  // Opens the file on first use; a failure leaves the connection closed so a later call tries
  // again.
  util::Error open() {
    if (db_) return {};
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      util::Error err = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return err;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    db_ = db;
    return {};
  }

  sqlite3* db() const { return db_; }

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };

  // A cached statement for sql, or nullptr when it is not cached yet.
  Cached* find(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    return it == cache_.end() ? nullptr : it->second.get();
  }

  Cached* insert(std::string_view sql, sqlite3_stmt* stmt) {
    if (cache_.size() >= maxCachedStmts) evictIdle();
    auto c = std::make_unique<Cached>();
    c->stmt = stmt;
    Cached* p = c.get();
    cache_.emplace(std::string(sql), std::move(c));
    return p;
  }

  // Ends a transaction that its operation left open, so the next user starts clean.
  void resetForReuse() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  void evictIdle() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!it->second->inUse) {
        sqlite3_finalize(it->second->stmt);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::string& path_;  // the Database's, which outlives its connections
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Cached>> cache_;
};

struct Database::pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
};

// --- Stmt --------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept : stmt_(o.stmt_), db_(o.db_), inUse_(o.inUse_), err_(std::move(o.err_)) {
  o.stmt_ = nullptr;
  o.inUse_ = nullptr;
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (inUse_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !err_) err_ = sqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::Bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !err_) err_ = sqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !err_) err_ = sqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !err_) err_ = sqliteError(db_, rc);
  return *this;
}

bool Stmt::Step() {
  if (err_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = sqliteError(db_, rc);
  return false;
}

util::Error Stmt::Exec() {
  while (Step()) {
  }
  return err_;
}

Stmt& Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  err_ = {};
  return *this;
}

std::int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// --- DB ----------------------------------------------------------------------------------

DB::DB(Database* owner, std::unique_ptr<Conn> c) : owner_(owner), conn_(std::move(c)) {}
DB::DB(DB&&) noexcept = default;

DB::~DB() {
  if (!conn_) return;
  conn_->resetForReuse();
  owner_->giveBack(std::move(conn_));
}

util::Result<Stmt> DB::Prepare(std::string_view sql) {
  if (util::Error err = conn_->open()) return err;
  if (Conn::Cached* c = conn_->find(sql)) {
    if (!c->inUse) {
      c->inUse = true;
      return Stmt(c->stmt, conn_->db(), &c->inUse);
    }
    // Same text already borrowed by a live Stmt of this handle: give a private copy.
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn_->db(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqliteError(conn_->db(), rc);
  }
  if (!stmt) return util::Error("empty statement");
  if (conn_->find(sql)) return Stmt(stmt, conn_->db(), nullptr);
  Conn::Cached* c = conn_->insert(sql, stmt);
  c->inUse = true;
  return Stmt(stmt, conn_->db(), &c->inUse);
}

util::Error DB::Exec(std::string_view sql) {
  if (util::Error err = conn_->open()) return err;
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(conn_->db(), text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    const int ext = sqlite3_extended_errcode(conn_->db());
    util::Error err(std::error_code(ext != SQLITE_OK ? ext : rc, sqliteCategory()), msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }
  return {};
}

// IMMEDIATE takes the write lock at once: a deferred transaction that later upgrades from
// reading to writing can fail with "database is locked" without waiting out the busy timeout.
util::Error DB::Begin() { return Exec("BEGIN IMMEDIATE"); }
util::Error DB::Commit() { return Exec("COMMIT"); }
util::Error DB::Rollback() { return Exec("ROLLBACK"); }

std::int64_t DB::Changes() const { return conn_->db() ? sqlite3_changes64(conn_->db()) : 0; }
bool DB::InTransaction() const { return conn_->db() && !sqlite3_get_autocommit(conn_->db()); }
std::int64_t DB::LastInsertId() const { return conn_->db() ? sqlite3_last_insert_rowid(conn_->db()) : 0; }

sqlite3* DB::raw() const {
  if (!conn_->db()) (void)conn_->open();
  return conn_->db();
}

// --- Database ----------------------------------------------------------------------------

Database::Database(std::string path) : path_(std::move(path)), pool_(std::make_unique<pool>()) {}

Database::~Database() = default;

void Database::giveBack(std::unique_ptr<Conn> c) {
  std::lock_guard lk(pool_->mu);
  if (pool_->idle.size() < maxIdleConns) pool_->idle.push_back(std::move(c));
  // otherwise the connection closes here
}

util::Result<DB> Database::Open() {
  // Handles are shared between threads one after the other; that needs a library built with
  // thread support (serialised mode is then requested per connection).
  if (!sqlite3_threadsafe()) return util::Error("sqlite3: library built without thread support");
  std::unique_ptr<Conn> c;
  {
    std::lock_guard lk(pool_->mu);
    if (!pool_->idle.empty()) {
      c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!c) c = std::make_unique<Conn>(path_);
  return DB(this, std::move(c));
}

void Database::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lk(pool_->mu);
    closing.swap(pool_->idle);
  }
}

namespace {
std::atomic<Database*>& mainDatabase() {
  // Never destroyed, nor is one replaced by SetMainDatabase: handles may be returned during exit.
  static std::atomic<Database*> db{new Database(dataSourceName)};
  return db;
}
}  // namespace

Database& MainDatabase() { return *mainDatabase().load(std::memory_order_acquire); }

void SetMainDatabase(const std::string& path) {
  // A replaced database stays alive (a handle of it may still be out) and reachable, here.
  static std::mutex mu;
  static auto* replaced = new std::vector<Database*>;
  Database* old = mainDatabase().exchange(new Database(path), std::memory_order_acq_rel);
  old->CloseIdle();
  std::lock_guard lk(mu);
  replaced->push_back(old);
}

util::Result<DB> OpenDB() { return MainDatabase().Open(); }
util::Error ProbeDB() { return MainDatabase().Probe(); }
util::Result<int> BackupDB() { return MainDatabase().Backup(); }
void CloseIdleConnections() { MainDatabase().CloseIdle(); }

}  // namespace util

namespace util {

util::Error Database::Probe() const {
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: a missing file is a failure here, not a new empty database.
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  util::Error err;
  if (rc != SQLITE_OK) {
    err = sqliteError(db, rc);
  } else {
    sqlite3_busy_timeout(db, probeTimeoutMs);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "select count(*) from sqlite_master", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) err = sqliteError(db, rc);
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return err;
}

}  // namespace util

namespace util {

util::Result<int> Database::Backup() const {
  std::string path = path_;
  path = path.substr(0, path.rfind('/') + 1) + ".backup-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return util::Error(std::string("backup file: ") + std::strerror(errno));
  auto removeFiles = [&path] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  };
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  util::Error err;
  int rc = sqlite3_open_v2(path_.c_str(), &src, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) err = sqliteError(src, rc);
  if (!err) {
    sqlite3_busy_timeout(src, busyTimeoutMs);
    rc = sqlite3_open_v2(path.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) err = sqliteError(dst, rc);
  }
  if (!err) {
    sqlite3_busy_timeout(dst, busyTimeoutMs);
    // One step copies every page under one read transaction of the source: a consistent
    // picture, while writers go on (in WAL mode they do not wait for it).
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b) {
      err = sqliteError(dst, sqlite3_errcode(dst));
    } else {
      rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) err = util::Error(sqlite3_errstr(rc));
    }
  }
  // The copy stands alone: a rollback journal instead of the source's write-ahead log.
  if (!err && sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
    err = util::Error(sqlite3_errmsg(dst));
  sqlite3_close_v2(dst);
  sqlite3_close_v2(src);
  removeFiles();  // the open descriptor keeps the copy until it is closed
  if (err) {
    ::close(fd);
    return err;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    err = util::Error(std::string("backup file: ") + std::strerror(errno));
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace util
