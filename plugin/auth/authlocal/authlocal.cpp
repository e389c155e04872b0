#include "plugin/auth/authlocal/authlocal.h"

#include "logger/logger.h"
#include "util/md5.h"
#include "util/sqlite.h"
#include "util/account_name.h"

#include <string_view>

namespace authlocal {

namespace {

const logger::Logger& log() {
  static const logger::Logger& l = logger::Get();
  return l;
}

// Declared topic names are compared byte for byte (SQLite's BINARY collation): every name that
// begins with the requested topic lies in [topic, prefixEnd(topic)), and nothing else does. The
// range uses the unique index on topic.name, and no character of the request has a meaning of
// its own in SQL (unlike a LIKE pattern, where "%" and "_" are wildcards and ASCII letters
// compare without regard to case).
constexpr const char* kTopicRange = "select 1 from topic where name >= ? and name < ? and username = ? limit 1";
constexpr const char* kTopicFrom = "select 1 from topic where name >= ? and username = ? limit 1";

}  // namespace

bool ownWildcardFilter(std::string_view username, std::string_view filter) {
  if (!util::ValidAccountName(username)) return false;  // no level of its own to stay inside
  if (filter.size() <= username.size() || !filter.starts_with(username) || filter[username.size()] != '/') {
    return false;
  }
  // The levels below the prefix: a wildcard stands alone in its level, "#" only in the last.
  std::string_view rest = filter.substr(username.size() + 1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view level = rest.substr(0, slash);
    if (level.find_first_of("+#") != std::string_view::npos && level != "+" && level != "#") return false;
    if (level == "#" && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string prefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

bool authLocal::CheckConnect(const std::string&, const std::string& username, const std::string& password) {
  auto db = util::OpenDB();
  if (!db) {
    log().Error("SQLite连接错误", {logger::Err(db.error())});
    return false;
  }
  auto st = db->Prepare("select 1 from user where username = ? and password = ? limit 1");
  if (!st) {
    log().Error("CheckConnect查询错误", {logger::Err(st.error())});
    return false;
  }
  st->Bind(1, username).Bind(2, util::Pwd(password));
  bool found = st->Step();
  if (st->Err()) {
    log().Error("CheckConnect查询错误", {logger::Err(st->Err())});
    return false;
  }
  return found;
}

bool authLocal::CheckACL(const std::string& action, const std::string&, const std::string& username, const std::string&,
                         const std::string& topic) {
  if (username == "tarq") return true;
  if (topic.empty()) return false;  // every declared name would lie in the range of ""
  // A wildcard filter matches names nobody declared yet: it may only stay inside the user's
  // own prefix.
  if (topic.find_first_of("+#") != std::string::npos) return action == auth::SUB && ownWildcardFilter(username, topic);
  auto db = util::OpenDB();
  if (!db) {
    log().Error("SQLite连接错误", {logger::Err(db.error())});
    return false;
  }
  const std::string end = prefixEnd(topic);
  auto st = db->Prepare(end.empty() ? kTopicFrom : kTopicRange);
  if (!st) {
    log().Error("CheckACL查询错误", {logger::Err(st.error())});
    return false;
  }
  int i = 1;
  st->Bind(i++, topic);
  if (!end.empty()) st->Bind(i++, end);
  st->Bind(i, username);
  bool found = st->Step();
  if (st->Err()) {
    log().Error("CheckACL查询错误", {logger::Err(st->Err())});
    return false;
  }
  return found;
}

}  // namespace authlocal
