// The API areas and the middleware of the application, each registered on an engine by one
// function with named handlers. HttpServer::setup (app.cpp) puts them together in order: a
// route's chain is the middleware registered before it.
#pragma once

#include "httpsvr/broker_access.h"
#include "httpsvr/router.h"
#include "util/guarded.h"
#include "util/login_throttle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httpsvr {

// The login slow-down, shared with the MQTT CONNECT (see util::LoginThrottle).
using LoginThrottle = util::LoginThrottle;

// The request value under which the login route finds its LoginThrottle::Ticket.
inline constexpr const char* loginTicketKey = "loginTicket";

// A turn of the login slow-down taken for a request whose handler may never check the password
// (the token check can end the request first): unless an outcome is recorded, what the ticket
// holds is given back when the request ends.
class HeldTicket {
 public:
  HeldTicket(std::shared_ptr<LoginThrottle> throttle, LoginThrottle::Ticket t)
      : throttle_(std::move(throttle)), ticket_(std::move(t)) {}
  ~HeldTicket() {
    if (!recorded_) throttle_->Release(ticket_);
  }
  HeldTicket(const HeldTicket&) = delete;
  HeldTicket& operator=(const HeldTicket&) = delete;

  const LoginThrottle::Ticket& ticket() const { return ticket_; }
  void Record(bool success) {
    recorded_ = true;
    throttle_->Record(ticket_, success, LoginThrottle::Clock::now());
  }

 private:
  std::shared_ptr<LoginThrottle> throttle_;
  LoginThrottle::Ticket ticket_;
  bool recorded_ = false;
};

// The request value (a std::shared_ptr<HeldTicket>) under which a change of one's own password
// finds the turn its current password is checked in: a guess at it counts as a failed login.
inline constexpr const char* passwordTicketKey = "passwordTicket";

// What the token check learnt of the caller's token besides "userInfo" (the request value
// tokenGrantKey): a request that lasts (a live stream) stops when it no longer holds.
struct TokenGrant {
  std::int64_t credentialVersion = 0;  // the account's, when the token was made
  std::int64_t expiresAt = 0;          // seconds since the Unix epoch
  bool stay = false;                   // from a login with "stay signed in"
};
inline constexpr const char* tokenGrantKey = "tokenGrant";

// What signs and checks the tokens, and the login slow-down.
struct Signing {
  std::string secret;
  std::shared_ptr<LoginThrottle> throttle;
  // How long a token is valid, and one of a login with "stay signed in".
  std::chrono::seconds tokenLifetime{12 * 3600};
  std::chrono::seconds stayLifetime{30 * 24 * 3600};
};

// Counters of the live streams: open now, and messages dropped from full stream queues.
struct StreamCounters {
  std::atomic<int> open{0};
  std::atomic<std::uint64_t> dropped{0};
  // Streams open by account; its lock also orders the admissions, so that concurrent openings
  // cannot pass a bound together.
  util::Guarded<std::map<std::string, int>, std::mutex> byUser;
};

// The bounds of the live streams: messages and topic-plus-payload bytes queued per stream (the
// oldest are dropped beyond either), streams open at once, and the quiet time after which a
// stream sends a keep-alive comment and checks that its token still holds (not expired,
// its account there with the same password).
struct StreamSettings {
  std::size_t queueLength = 1000;
  std::size_t queueBytes = 4 * 1024 * 1024;
  int maxStreams = 64;
  std::chrono::milliseconds keepAlive{15000};
  // Streams one account may hold; ordinary accounts together leave this many of maxStreams (at
  // most half) to the administrator.
  int maxStreamsPerUser = 8;
};

// CORS for the API (middleware.cpp): none without allowed origins.
void registerCors(Engine& e, const std::vector<std::string>& allowedOrigins);
// POST api/v2/login, the token check in front of every later API route, and behind it POST
// api/v2/login/refresh (login.cpp).
void registerLogin(Engine& e, std::shared_ptr<const Signing> k);
void registerTokenCheck(Engine& e, std::shared_ptr<const Signing> k);
void registerTokenRefresh(Engine& e, std::shared_ptr<const Signing> k);
// The API areas.
void registerBrokerRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b);  // disconnect, publish, sessions
void registerUserRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b);    // deleting closes connections
void registerTopicRoutes(Engine& e);
void registerMessageRoutes(Engine& e);
void registerProjectRoutes(Engine& e);
// GET api/v2/broker/info and api/v2/broker/connections.
void registerStatusRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b,
                          std::shared_ptr<const StreamCounters> streams);
// GET api/v2/stream (stream_router.cpp).
void registerStreamRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b, StreamSettings settings,
                          std::shared_ptr<StreamCounters> counters);
// GET api/v2/broker/retained (retained_router.cpp).
void registerRetainedRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b);
// GET /metrics and /healthz, outside the API and the web application; GET api/v2/admin/backup.
void registerOpsRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b, std::string metricsToken);
void registerAdminRoutes(Engine& e);

}  // namespace httpsvr
