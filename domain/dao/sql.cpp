/*
 * Shared steps of the database operations: getting a handle, preparing, binding, reading and
 * running. Errors from the SQLite layer are mapped here to a few kinds that callers can tell
 * apart, with their text kept. Operations call open, then prepare, then bind, and finish with
 * exec, scalar or their own loop over the rows.
 */
#include "domain/dao/sql.h"

#include <sqlite3.h>

#include <limits>

namespace dao {

namespace {
class errors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dao"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::unavailable: return "database unavailable";
      case Errc::statement: return "statement cannot be prepared";
      case Errc::notFound: return "not found";
      case Errc::duplicateName: return "name already taken";
      case Errc::busy: return "database busy";
      case Errc::failed: return "database failure";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& errorCategory() {
  static const errors c;
  return c;
}

namespace sql {

util::Result<util::DB> open() {
  auto db = util::OpenDB();
  if (!db) return util::Error(Errc::unavailable, db.error().message());
  return std::move(*db);
}

util::Result<util::Stmt> prepare(util::DB& db, std::string_view text) {
  auto st = db.Prepare(text);
  if (!st) return util::Error(Errc::statement, st.error().message());
  return std::move(*st);
}

// Expects an error straight from the SQLite layer. One that already has a kind of this package
// belongs to another category and would come back as failed.
util::Error classify(const util::Error& err) {
  if (!err) return {};
  if (err.code().category() != util::sqliteCategory()) return util::Error(Errc::failed, err.message());
  const int rc = err.code().value();
  // These are extended codes and are compared whole, so other constraint failures, such as not
  // null, end up as failed.
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
    return util::Error(Errc::duplicateName, err.message());
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY.
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return util::Error(Errc::busy, err.message());
  return util::Error(Errc::failed, err.message());
}

void bind(util::Stmt& st, int index, const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) st.Bind(index, *i);
  else if (const auto* s = std::get_if<std::string>(&v)) st.Bind(index, *s);
  else st.BindNull(index);
}

rowReader& rowReader::text(std::string& out) {
  if (!stopped_) {
    if (st_.IsNull(col_)) stopped_ = true;
    else out = st_.Text(col_);
  }
  // The position moves on even after a stop, so each call in a chain stands for one column
  // whatever happened before it.
  ++col_;
  return *this;
}

rowReader& rowReader::int32(std::int32_t& out) {
  if (!stopped_) {
    if (st_.IsNull(col_)) {
      stopped_ = true;
    } else {
      std::int64_t v = st_.Int64(col_);
      // Checked before the cast, which would otherwise cut 2147483648 down to a wrong, negative
      // number.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        stopped_ = true;
      } else {
        out = static_cast<std::int32_t>(v);
      }
    }
  }
  ++col_;
  return *this;
}

util::Result<std::int64_t> exec(util::DB& db, util::Stmt& st) {
  if (util::Error err = st.Exec()) return classify(err);
  // The count belongs to the handle's latest change, so it is read at once, before another
  // statement runs on it.
  return db.Changes();
}

util::Result<std::int64_t> scalar(util::Stmt& st) {
  std::int64_t v = 0;
  // Without a row v stays 0, and only the error check below tells that from a failed step.
  if (st.Step()) v = st.Int64(0);
  if (st.Err()) return classify(st.Err());
  return v;
}

}  // namespace sql
}  // namespace dao
