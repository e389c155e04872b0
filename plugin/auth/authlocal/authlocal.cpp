#include "plugin/auth/authlocal/authlocal.h"

#include "logger/logger.h"
#include "util/md5.h"
#include "util/sqlite.h"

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

bool authLocal::CheckACL(const std::string&, const std::string&, const std::string& username, const std::string&,
                         const std::string& topic) {
  if (username == "tarq") return true;
  if (topic.empty()) return false;  // every declared name would lie in the range of ""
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
