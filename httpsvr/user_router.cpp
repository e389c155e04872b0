// Accounts: the administrator lists, creates and deletes them; everyone reads their own and
// changes their own password.
#include "domain/dao/dao.h"
#include "domain/dao/users.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "util/account_name.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace httpsvr {

using nlohmann::json;

namespace {

bool isAdmin(const Context& c) { return caller(c).Username == adminName; }

void forbidden(Context& c) { special(c, 401, 1, "没有权限"); }

}  // namespace

namespace {

// Create accounts.
void addUsers(Context& c) {
  if (!isAdmin(c)) return forbidden(c);
  auto parsed = bodyJSON(c);
  if (!parsed) return fail(c, 2, parsed.error().message());
  const json& body = *parsed;
  std::vector<dao::User> users;
  if (!body.is_null()) {
    if (!body.is_array()) {
      return fail(c, 2,
                  "json: cannot unmarshal " + std::string(body.is_object() ? "object" : body.type_name()) +
                      " into value of type []User");
    }
    for (const auto& item : body) {
      dao::User u;
      if (auto err = dao::FromJSON(item, u)) return fail(c, 2, err.message());
      users.push_back(std::move(u));
    }
  }
  if (users.empty()) throw Panic("no users to insert");
  // One bad entry refuses the whole list.
  for (const auto& u : users) {
    if (!util::ValidAccountName(u.Username)) return fail(c, 2, "用户名不合法");
    if (u.Password.empty()) return fail(c, 2, "密码不能为空");
  }
  // All rows or none.
  auto inserted = dao::CreateUsers(users);
  if (!inserted) return failStore(c, inserted.error(), 3, 4);
  success(c, *inserted);
}

// List accounts.
void listUsers(Context& c) {
  if (!isAdmin(c)) return forbidden(c);
  auto users = dao::ListUsers();
  if (!users) return failStore(c, users.error(), 1, 2);
  json list;  // null when there is no row
  for (const auto& u : *users) list.push_back(json(u));
  success(c, list);
}

// The caller's own account.
void ownAccount(Context& c) {
  auto u = dao::FindUser(caller(c).Username);
  if (!u && !u.error().is(dao::Errc::notFound)) return failStore(c, u.error(), 1, 2);
  success(c, u ? *u : dao::User{});
}

// Change a password: the administrator's, or one's own.
void changePassword(Context& c) {
  dao::User u;
  auto body = bodyJSON(c);
  if (!body || dao::FromJSON(*body, u)) {
    c.Status(400);
    c.Abort();
    return;
  }
  const bool own = caller(c).Username == u.Username;
  if (!isAdmin(c) && !own) return forbidden(c);
  if (u.Password.empty()) return fail(c, 2, "密码不能为空");
  // Changing one's own password takes the current one: a token alone (left open in a browser,
  // say) must not be enough to take the account over.
  if (own) {
    const json* old = member(*body, "oldPassword");
    if (!old || !old->is_string()) return fail(c, 4, "原密码错误");
    // A guess at the current password is a login attempt (see loginAdmission): the server has
    // waited for its turn, or it is refused unchecked.
    const auto* heldp = c.Get<std::shared_ptr<HeldTicket>>(passwordTicketKey);
    HeldTicket* held = heldp ? heldp->get() : nullptr;
    if (held && held->ticket().refused) {
      auto secs = std::chrono::ceil<std::chrono::seconds>(held->ticket().retryAfter).count();
      c.Header("Retry-After", std::to_string(std::max<long long>(1, secs)));
      return special(c, 429, 5, "登录尝试过多,请稍后再试");
    }
    auto id = dao::CheckPassword(u.Username, old->get_ref<const std::string&>());
    if (!id && (id.error().is(dao::Errc::unavailable) || id.error().is(dao::Errc::statement)))
      return failStore(c, id.error(), 2, 3);
    if (held && id) held->Record(*id != 0);
    if (!id || *id == 0) return fail(c, 4, "原密码错误");
  }
  auto n = dao::SetPassword(u.Username, u.Password);
  if (!n && (n.error().is(dao::Errc::unavailable) || n.error().is(dao::Errc::statement)))
    return failStore(c, n.error(), 2, 3);
  if (!n) return fail(c, 3, "数据存在问题");
  success(c, *n);
}

// The name of the account with this identifier; empty when there is none.
std::string accountName(std::int32_t id) {
  auto users = dao::ListUsers();
  if (!users) return {};
  for (const auto& u : *users) {
    if (u.Id == id) return u.Username;
  }
  return {};
}

// Delete an account with its messages, topics and projects, and close its MQTT connections.
void deleteUser(Context& c, const BrokerAccess& b) {
  if (!isAdmin(c)) return forbidden(c);
  auto id = parseInt32(c.Param("userID"));
  if (!id) return fail(c, 2, "userID必须为整型");
  const std::string name = accountName(*id);
  dao::UserData failedAt = dao::UserData::messages;
  auto n = dao::DeleteUser(*id, &failedAt);
  if (!n) return failStore(c, n.error(), 3, 4 + static_cast<std::int32_t>(failedAt));
  if (*n > 0 && !name.empty() && b.DisconnectUser) b.DisconnectUser(name);
  success(c, *n);
}

}  // namespace

void registerUserRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b) {
  e.PUT("api/v2/users", addUsers);
  e.GET("api/v2/users", listUsers);
  e.GET("api/v2/users/me", ownAccount);
  e.POST("api/v2/users", changePassword);
  e.DELETE("api/v2/users/:userID", [b](Context& c) { deleteUser(c, *b); });
}

}  // namespace httpsvr
