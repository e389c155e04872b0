// Login (POST /api/v2/login) and the token check in front of every later route.
#include "domain/dao/dao.h"
#include "domain/dao/users.h"
#include "domain/dto/dto.h"
#include "httpsvr/jwt.h"
#include "util/login_throttle.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "logger/logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace httpsvr {

using nlohmann::json;

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("httpserver");
  return l;
}

double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int32_t truncInt32(double v) {
  v = std::trunc(v);
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

namespace {

void login(Context& c, const Signing& k) {
  // The slow-down of repeated failures (see LoginThrottle): the server has already waited for
  // this attempt's turn, or refuses it unchecked.
  const auto* ticket = c.Get<LoginThrottle::Ticket>(loginTicketKey);
  if (ticket && ticket->refused) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(ticket->retryAfter).count();
    c.Header("Retry-After", std::to_string(std::max<long long>(1, secs)));
    return special(c, 429, 5, "登录尝试过多,请稍后再试");
  }
  auto record = [&](bool ok) {
    if (ticket && k.throttle) k.throttle->Record(*ticket, ok, LoginThrottle::Clock::now());
  };

  dao::User user;
  auto body = bodyJSON(c);
  if (!body || dao::FromJSON(*body, user)) {
    c.Status(400);
    c.Abort();
    return;
  }

  auto found = dao::CheckPassword(user.Username, user.Password);
  if (!found) {
    const util::Error& err = found.error();
    if (err.is(dao::Errc::unavailable)) return fail(c, 1, "数据库错误");
    if (err.is(dao::Errc::statement)) throw Panic(err.message());
    return special(c, 401, 2, err.message());
  }
  const std::int64_t id = *found;
  record(id != 0);
  if (id == 0) return special(c, 401, 3, "用户名密码错误");

  auto token = jwt::SignHS256(json{{"userId", id}, {"username", user.Username}}, k.secret);
  if (!token) {
    log().Error("jwt生成错误", {logger::Err(token.error())});
    return special(c, 401, 4, "拒绝访问");
  }
  dto::UserInfoDTO info{0, user.Username, "Bearer " + *token};
  success(c, info);
}

}  // namespace

void registerLogin(Engine& e, std::shared_ptr<const Signing> k) {
  e.POST("api/v2/login", [k](Context& c) { login(c, *k); });
}

namespace {

void checkToken(Context& c, const Signing& k) {
  if (c.Path().compare(0, 8, "/api/v2/") != 0) return;
  std::string header = c.GetHeader("Authorization");
  if (header.empty()) return special(c, 401, 3, "没有权限");

  auto invalid = [&c](const util::Error& err) {
    if (err) log().Error("jwt验证错误", {logger::Err(err)});
    else log().Error("jwt验证错误");
    special(c, 401, 2, "Token验证错误");
  };
  std::string token = header.size() >= 7 ? header.substr(7) : std::string();
  auto claims = jwt::Parse(token, k.secret, nowSeconds());
  if (!claims) return invalid(claims.error());

  auto id = claims->find("userId");
  auto name = claims->find("username");
  if (id == claims->end() || !id->is_number() || name == claims->end() || !name->is_string()) {
    return special(c, 401, 1, "没有权限");
  }
  dto::UserInfoDTO info{truncInt32(id->get<double>()), name->get<std::string>(), ""};

  // A token outlives nothing but its account: the account it names must still exist.
  auto found = dao::AccountExists(info.Id, info.Username);
  if (!found) return invalid(found.error());
  if (!*found) return invalid(util::Error("account of the token no longer exists"));

  c.Set("userInfo", std::move(info));
}

}  // namespace

void registerTokenCheck(Engine& e, std::shared_ptr<const Signing> k) {
  e.Use([k](Context& c) { checkToken(c, *k); });
}

}  // namespace httpsvr
