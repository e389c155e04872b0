// Helpers of the operations in domain/dao (not for use outside it).
#pragma once

#include "domain/dao/store.h"
#include "util/sqlite.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace dao::sql {

// A pooled handle on the file; the failure is of kind unavailable.
util::Result<util::DB> open();

// The prepared statement; the failure is of kind statement.
util::Result<util::Stmt> prepare(util::DB& db, std::string_view text);

// err (of util/sqlite) as an error of this package's kinds, with the same text.
util::Error classify(const util::Error& err);

void bind(util::Stmt& st, int index, const Value& v);

// Reads the columns of the current row in order into fields. The first column that cannot be
// read into its field (NULL, or an integer beyond 32 bits) ends the reading: that field and
// every later one keep their values.
class rowReader {
 public:
  explicit rowReader(const util::Stmt& st) : st_(st) {}
  rowReader& text(std::string& out);
  rowReader& int32(std::int32_t& out);

 private:
  const util::Stmt& st_;
  int col_ = 0;
  bool stopped_ = false;
};

// Runs a statement without rows; the number of rows it changed.
util::Result<std::int64_t> exec(util::DB& db, util::Stmt& st);

// The first column of the first row as an integer (0 without a row).
util::Result<std::int64_t> scalar(util::Stmt& st);

}  // namespace dao::sql
