#include "plugin/auth/authlocal/authlocal.h"

#include "logger/logger.h"
#include "domain/dao/topics.h"
#include "domain/dao/users.h"
#include "util/account_name.h"
#include "util/password.h"

#include <string_view>

namespace authlocal {

namespace {

const logger::Logger& log() {
  static const logger::Logger& l = logger::Get();
  return l;
}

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

bool authLocal::CheckConnect(const std::string&, const std::string& username, const std::string& password) {
  auto id = dao::CheckPassword(username, password);
  if (!id) {
    log().Error(id.error().is(dao::Errc::unavailable) ? "SQLite连接错误" : "CheckConnect查询错误",
                {logger::Err(id.error())});
    return false;
  }
  if (*id == 0) return false;
  // The documented default password is public: the administrator's devices connect once it has
  // been changed. The password has just matched the stored one, so comparing it with the
  // default tells without another look at the database.
  if (username == dao::adminName && password == util::defaultAdminPassword) {
    log().Warn("管理员仍在使用默认密码,拒绝MQTT连接", {{"username", username}});
    return false;
  }
  return true;
}

bool authLocal::CheckACL(const std::string& action, const std::string&, const std::string& username, const std::string&,
                         const std::string& topic) {
  if (username == dao::adminName) return true;
  if (topic.empty()) return false;  // every declared name would lie in the range of ""
  // A wildcard filter matches names nobody declared yet: it may only stay inside the user's
  // own prefix.
  if (topic.find_first_of("+#") != std::string::npos) return action == auth::SUB && ownWildcardFilter(username, topic);
  auto found = dao::OwnsTopicWithPrefix(username, topic);
  if (!found) {
    log().Error(found.error().is(dao::Errc::unavailable) ? "SQLite连接错误" : "CheckACL查询错误",
                {logger::Err(found.error())});
    return false;
  }
  return *found;
}

}  // namespace authlocal
