#include "httpsvr/app.h"

#include "util/login_throttle.h"
#include "httpsvr/middleware.h"
#include "httpsvr/signing_key.h"
#include "httpsvr/util.h"
#include "logger/logger.h"

#include <sys/resource.h>

#include <boost/beast/http/verb.hpp>

#include <cstdlib>

namespace httpsvr {

namespace http = boost::beast::http;

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("httpserver");
  return l;
}

// The key of the tokens when none is configured: TARQ_JWT_SECRET, else the installation's own,
// kept in keyFile.
std::string signingKey(const std::string& keyFile) {
  const char* env = std::getenv("TARQ_JWT_SECRET");
  if (env && *env) return env;
  auto k = LoadOrCreateSigningKey(keyFile);
  if (!k) log().Fatal("JWT签名密钥错误", {logger::Err(k.error()), {"file", keyFile}});
  if (k->tightened) log().Warn("JWT密钥文件权限过宽,已改为0600", {{"file", keyFile}});
  if (k->created) log().Info("已生成JWT签名密钥", {{"file", keyFile}});
  return std::move(k->key);
}

// The login slow-down as the server's admission: a login attempt reserves its turn before it
// is served, and waits for it on the server's timer. So does a change of one's own password
// (POST api/v2/users with "oldPassword"), whose current password would otherwise be a way to
// guess it for anyone holding a token.
Admission loginAdmission(std::shared_ptr<LoginThrottle> throttle, std::size_t maxJsonDepth) {
  const Refusals* refusals = &HttpRefusals();
  return [throttle, refusals, maxJsonDepth](const Request& req, const std::string& ip, RequestValues& values) {
    using namespace std::chrono;
    if (req.method() != http::verb::post) return milliseconds(0);
    Context c(req, ip);
    if (!c.ok()) return milliseconds(0);
    const bool login = c.Path() == "/api/v2/login";
    if (!login && c.Path() != "/api/v2/users") return milliseconds(0);
    std::string account;
    bool current = false;  // the body carries a current password to check
    if (auto body = parseJSON(req.body(), maxJsonDepth); body && body->is_object()) {
      if (const auto* u = member(*body, "username"); u && u->is_string()) account = u->get<std::string>();
      if (const auto* o = member(*body, "oldPassword"); o && o->is_string()) current = true;
    }
    if (!login && !current) return milliseconds(0);
    LoginThrottle::Ticket t = throttle->Reserve(account, ip, LoginThrottle::Clock::now());
    if (t.refused) {
      refusals->loginsRefused.Add();
      log().Warn("登录尝试过多", {{"username", account},
                                  {"remoteAddr", ip},
                                  {"refused", true},
                                  {"reason", t.reason == LoginThrottle::Refusal::account ? "account" : "address"}});
    } else if (t.wait.count() > 0) {
      refusals->loginsDelayed.Add();
      log().Info("登录尝试过多", {{"username", account}, {"remoteAddr", ip}, {"waitMs", t.wait.count()}});
    }
    milliseconds wait = t.wait;  // a refusal of a spent account comes after the longest delay
    if (login) values.emplace_back(loginTicketKey, std::move(t));
    else values.emplace_back(passwordTicketKey, std::make_shared<HeldTicket>(throttle, std::move(t)));
    return wait;
  };
}

}  // namespace

void HttpServer::setup() {
  if (Secret.empty()) Secret = signingKey(KeyFile);
  auto signing = std::make_shared<Signing>();
  signing->secret = Secret;
  signing->throttle =
      Throttle ? Throttle
               : std::make_shared<LoginThrottle>(LoginThrottle::Settings{
                     limits.loginDelay, limits.loginMaxDelay, limits.loginAccountBudget, limits.loginAccountWindow});
  signing->tokenLifetime = limits.tokenLifetime;
  signing->stayLifetime = limits.stayLifetime;
  admission = loginAdmission(signing->throttle, limits.maxJsonDepth);
  auto access = std::make_shared<const BrokerAccess>(broker);
  const StreamSettings streamSettings{StreamQueueLength, StreamQueueBytes, MaxStreams, StreamKeepAlive,
                                      MaxStreamsPerUser};

  router = std::make_shared<Engine>();
  Engine& e = *router;
  e.limits = limits;
  e.Use(requestLog());
  e.Use(recovery());
  if (!AllowedHosts.empty()) e.Use(hostCheck(AllowedHosts));
  registerOpsRoutes(e, access,
                    MetricsToken);  // before the web application's files, which would otherwise answer these paths
  e.Use(staticFiles("/", staticRoot));
  e.Use(indexFallback(staticRoot));
  e.GET("favicon.ico", [](Context&) {});
  registerCors(e, AllowedOrigins);
  registerLogin(e, signing);
  registerTokenCheck(e, signing);
  registerTokenRefresh(e, signing);
  registerBrokerRoutes(e, access);
  registerUserRoutes(e, access);
  registerTopicRoutes(e);
  registerMessageRoutes(e);
  registerProjectRoutes(e);
  registerStatusRoutes(e, access, streams_);
  registerStreamRoutes(e, access, streamSettings, streams_);
  registerRetainedRoutes(e, access);
  registerAdminRoutes(e);
}

util::Error HttpServer::Start() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    std::size_t bound = connectionBound(limits.maxConnections, rl.rlim_cur);
    if (bound < limits.maxConnections) {
      log().Warn("httpMaxConnections超过打开文件上限的一半,已降低",
                 {{"httpMaxConnections", limits.maxConnections}, {"openFileLimit", rl.rlim_cur}, {"bound", bound}});
      limits.maxConnections = bound;
    }
  }
  setup();
  auto srv = std::make_shared<Server>(router, Threads, admission);
  auto port = srv->Listen(HttpPort);
  if (!port) return port.error();
  srv->Start();
  server_ = std::move(srv);
  return {};
}

void HttpServer::Stop() {
  if (server_) server_->Stop();
}

}  // namespace httpsvr
