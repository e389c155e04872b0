#include "plugin/auth/authlocal/authlocal.h"

#include "logger/logger.h"
#include "domain/dao/topics.h"
#include "domain/dao/users.h"

namespace authlocal {

namespace {

const logger::Logger& log() {
  static const logger::Logger& l = logger::Get();
  return l;
}

}  // namespace

bool authLocal::CheckConnect(const std::string&, const std::string& username, const std::string& password) {
  auto id = dao::CheckPassword(username, password);
  if (!id) {
    log().Error(id.error().is(dao::Errc::unavailable) ? "SQLite连接错误" : "CheckConnect查询错误",
                {logger::Err(id.error())});
    return false;
  }
  return *id != 0;
}

bool authLocal::CheckACL(const std::string&, const std::string&, const std::string& username, const std::string&,
                         const std::string& topic) {
  if (username == dao::adminName) return true;
  auto found = dao::OwnsTopicWithPrefix(username, topic);
  if (!found) {
    log().Error(found.error().is(dao::Errc::unavailable) ? "SQLite连接错误" : "CheckACL查询错误",
                {logger::Err(found.error())});
    return false;
  }
  return *found;
}

}  // namespace authlocal
