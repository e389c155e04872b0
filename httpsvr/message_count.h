// Per-user, per-topic row counts of the table message, kept by triggers in the table
// message_count, so that the message listing answers its total without counting rows.
#pragma once

#include "util/error.h"

#include <cstdint>
#include <string>

namespace util {
class DB;
}

namespace httpsvr {

// Creates message_count and its triggers when the file lacks them, filling it from the rows
// already there, in one transaction. Idempotent. Every writer of the file, this program or
// another, keeps the counts right through the triggers.
util::Error InitMessageCounts(util::DB& db);

}  // namespace httpsvr
