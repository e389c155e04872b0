// What every query of the database file (data/tarq.db) shares: the kinds of failure that
// callers tell apart, and the SQL value of a key that a caller passes on as it came.
//
// The statements themselves live beside the tables they touch: users.h, topics.h,
// messages.h, projects.h. Each operation takes its own pooled handle and gives it back before
// it returns; nothing outside domain/dao writes SQL for this file.
#pragma once

#include "util/error.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace dao {

// Kinds of failure of an operation. The error's text is SQLite's own (or the driver's),
// verbatim, so that answers which pass it on stay as they were.
enum class Errc {
  unavailable = 1,  // no handle on the file could be had
  statement,        // a statement could not be prepared (a fault of the program or the schema)
  notFound,         // the row asked for is not there
  duplicateName,    // a unique name (user or topic) is taken
  busy,             // the file stayed locked beyond the busy time-out
  failed,           // any other failure of SQLite
};
const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace dao

template <>
struct std::is_error_code_enum<dao::Errc> : std::true_type {};

namespace dao {

// A value bound as one parameter of a statement, as a dynamically typed caller hands it over:
// SQL null, an integer, or a text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

// Times in whole seconds since the Unix epoch: from included, to excluded.
struct TimeWindow {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

}  // namespace dao
