// Login (POST /api/v2/login), the token check in front of every later route, and the renewal of
// a valid token (POST /api/v2/login/refresh).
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

// Routes an administrator still on the default password may use: what it takes to change it.
bool openWithDefaultPassword(const Context& c) {
  const std::string_view path = c.Path();
  const std::string_view method = c.Method();
  return (path == "/api/v2/login/refresh" && method == "POST") || (path == "/api/v2/users/me" && method == "GET") ||
         (path == "/api/v2/users" && method == "POST");
}

// Signs a token for the account and answers it as the login does: {id, username, token,
// expiresAt}.
void answerToken(Context& c, const Signing& k, std::int64_t id, std::int64_t version, const std::string& username,
                 bool stay) {
  const auto now = static_cast<std::int64_t>(nowSeconds());
  const std::int64_t expires = now + (stay ? k.stayLifetime : k.tokenLifetime).count();
  json claims{{"userId", id}, {"username", username}, {"cv", version}, {"iat", now}, {"exp", expires}};
  if (stay) claims["stay"] = true;
  auto token = jwt::SignHS256(claims, k.secret);
  if (!token) {
    log().Error("jwt生成错误", {logger::Err(token.error())});
    return special(c, 401, 4, "拒绝访问");
  }
  json data = dto::UserInfoDTO{0, username, "Bearer " + *token};
  data["expiresAt"] = expires;
  success(c, data);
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
  // "stay": true asks for the longer lifetime ("stay signed in").
  const json* stay = member(*body, "stay");
  const bool stayed = stay && stay->is_boolean() && stay->get<bool>();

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

  auto version = dao::CredentialVersion(id, user.Username);
  if (!version) return special(c, 401, 2, version.error().message());
  answerToken(c, k, id, *version, user.Username, stayed);
}

// A new token for the caller's valid one, with the same "stay signed in" choice.
void refresh(Context& c, const Signing& k) {
  const dto::UserInfoDTO& who = caller(c);
  auto version = dao::CredentialVersion(who.Id, who.Username);
  if (!version && version.error().is(dao::Errc::notFound)) return special(c, 401, 9, "账户已删除");
  if (!version) return fail(c, 1, "数据库错误");
  const auto* grant = c.Get<TokenGrant>(tokenGrantKey);
  answerToken(c, k, who.Id, *version, who.Username, grant && grant->stay);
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
  if (!claims && claims.error().is(jwt::Errc::expired)) return special(c, 401, 7, "Token已过期");
  if (!claims) return invalid(claims.error());

  auto id = claims->find("userId");
  auto name = claims->find("username");
  if (id == claims->end() || !id->is_number() || name == claims->end() || !name->is_string()) {
    return special(c, 401, 1, "没有权限");
  }
  // Tokens of older versions carry no expiry and no credential version: they have lapsed.
  auto exp = claims->find("exp");
  auto cv = claims->find("cv");
  if (exp == claims->end() || !exp->is_number() || cv == claims->end() || !cv->is_number_integer())
    return special(c, 401, 7, "Token已过期");
  dto::UserInfoDTO info{truncInt32(id->get<double>()), name->get<std::string>(), ""};

  // A token outlives neither its account nor a change of the account's password.
  auto version = dao::CredentialVersion(info.Id, info.Username);
  if (!version && version.error().is(dao::Errc::notFound)) return special(c, 401, 9, "账户已删除");
  if (!version) return invalid(version.error());
  if (cv->get<std::int64_t>() != *version) return special(c, 401, 8, "Token已失效");

  // The documented default password is public: until it is changed, the administrator may do
  // nothing but change it.
  if (info.Username == dao::adminName && !openWithDefaultPassword(c)) {
    auto initial = dao::AdminUsesDefaultPassword();
    if (!initial) return invalid(initial.error());
    if (*initial) return special(c, 403, 10, "请先修改默认密码");
  }

  auto stay = claims->find("stay");
  c.Set(tokenGrantKey, TokenGrant{cv->get<std::int64_t>(), static_cast<std::int64_t>(exp->get<double>()),
                                  stay != claims->end() && stay->is_boolean() && stay->get<bool>()});
  c.Set("userInfo", std::move(info));
}

}  // namespace

void registerTokenCheck(Engine& e, std::shared_ptr<const Signing> k) {
  e.Use([k](Context& c) { checkToken(c, *k); });
}

void registerTokenRefresh(Engine& e, std::shared_ptr<const Signing> k) {
  e.POST("api/v2/login/refresh", [k](Context& c) { refresh(c, *k); });
}

}  // namespace httpsvr
