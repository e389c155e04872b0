#include "broker/session_report.h"

#include "broker/broker.h"
#include "broker/client.h"
#include "broker/registry.h"
#include "broker/session.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace broker {

namespace {

// How long EndSession waits for a close that another task began to park the session.
constexpr auto parkWait = std::chrono::seconds(2);

}  // namespace

std::vector<SessionReport> ListSessions(Broker& b) {
  std::vector<SessionReport> out;
  if (!b.sessions) return out;
  const std::int64_t expiry = b.config->sessionExpiry;
  for (const auto& s : b.sessions->All()) {
    SessionReport r;
    r.clientID = s->clientID;
    r.username = s->username;
    // The session's lock before the client's (the order of session.h).
    auto k = s->kept.lock();
    if (k->discarded) continue;
    if (auto c = k->current.lock()) {
      r.connected = true;
      for (const auto& [filter, sub] : *c->subMap.lockShared()) r.subscriptions.push_back(filter);
      auto box = c->inflight.lockShared();
      r.inflight = box->inflight();
      r.queued = box->queued();
    } else {
      for (const auto& [filter, sub] : k->subs) r.subscriptions.push_back(filter);
      r.inflight = k->box.inflight();
      r.queued = k->box.queued();
      // lastSeen 0: claimed by a client that is coming back.
      r.connected = k->lastSeen == 0;
      if (!r.connected && expiry > 0) r.expiresAt = k->lastSeen + expiry;
    }
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.clientID < y.clientID; });
  return out;
}

bool EndSession(Broker& b, const std::string& clientID, const std::optional<std::string>& owner) {
  if (!b.sessions) return false;
  auto s = b.sessions->Find(clientID);
  if (!s || (owner && s->username != *owner)) return false;
  if (auto c = b.clients->Load(clientID); c && c->sess == s && b.clients->CompareAndDelete(clientID, c.get())) {
    c->Close();
    // A close that another task began ends there; the session is whole once it has parked.
    const auto deadline = std::chrono::steady_clock::now() + parkWait;
    while (!c->closeEnded() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  b.sessions->Discard(b, s);
  return true;
}

}  // namespace broker
