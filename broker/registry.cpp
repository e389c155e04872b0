/*
 * Keeps the connected clients in sharded sets, hashed by the identifier stored inside each client.
 * An operation on one identifier works under the lock of its shard alone, while Size and Range
 * visit the shards in turn, so their results need not match any single moment. Pointers taken out
 * are moved to locals that outlive the lock, and Statuses builds its list through Range.
 */
#include "broker/registry.h"

#include "broker/client.h"
#include "net/connection.h"

#include <mutex>

namespace broker {

std::string_view ClientRegistry::idOf(const ClientPtr& c) { return c->info.clientID; }

ClientRegistry::ClientPtr ClientRegistry::Load(std::string_view id) const {
  auto m = shard(id).lockShared();
  auto it = m->find(id);
  return it == m->end() ? nullptr : *it;
}

void ClientRegistry::Store(ClientPtr c) { Replace(std::move(c)); }

// c must not be null, since idOf reads through it to choose the shard.
ClientRegistry::ClientPtr ClientRegistry::Replace(ClientPtr c) {
  ClientPtr old;
  {
    auto m = shard(idOf(c)).lock();
    auto it = m->find(idOf(c));
    if (it != m->end()) {
      // The node is taken out and put back holding the new client, so that its key is never
      // that of a client it no longer holds.
      auto node = m->extract(it);
      // Moving the old pointer out first keeps its reference alive; assigning over it could
      // destroy that client under the lock. The new client has an equal identifier, so the node
      // belongs in this same shard.
      old = std::move(node.value());
      node.value() = std::move(c);
      m->insert(std::move(node));
    } else {
      m->insert(std::move(c));
    }
  }
  return old;  // released outside the lock: the last reference may run ~client
}

ClientRegistry::ClientPtr ClientRegistry::LoadAndDelete(std::string_view id) {
  ClientPtr old;
  {
    auto m = shard(id).lock();
    auto it = m->find(id);
    if (it != m->end()) old = std::move(m->extract(it).value());
  }
  return old;
}

bool ClientRegistry::CompareAndDelete(std::string_view id, const client* c) {
  ClientPtr old;  // released outside the lock
  {
    auto m = shard(id).lock();
    auto it = m->find(id);
    // Compares the pointer, not just the identifier: if B has replaced A under the same name, a
    // late call for A finds B here and leaves it registered.
    if (it == m->end() || it->get() != c) return false;
    old = std::move(m->extract(it).value());
  }
  return true;
}

std::size_t ClientRegistry::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) n += s.lockShared()->size();
  return n;
}

void ClientRegistry::Range(const std::function<bool(const std::string&, const ClientPtr&)>& fn) const {
  for (const Shard& s : shards_) {
    // The copied pointers keep clients alive while fn runs without the shard lock, so fn may call
    // back into the registry. It may also see a client that has been removed since.
    std::vector<ClientPtr> snap;
    {
      auto m = s.lockShared();
      snap.assign(m->begin(), m->end());
    }
    for (const ClientPtr& c : snap)
      if (!fn(c->info.clientID, c)) return;
  }
}

std::vector<ClientStatus> ClientRegistry::Statuses() const {
  std::vector<ClientStatus> out;
  Range([&](const std::string& id, const ClientPtr& c) {
    ClientStatus st;
    st.clientID = id;
    st.username = c->info.username;
    st.keepalive = c->info.keepalive;
    st.connectedSince = c->connectedAt;
    // Without a connection, remoteAddr and protocol stay empty. The link's lock is released once
    // conn is read.
    if (auto conn = c->link.lock()->conn) {
      st.remoteAddr = conn->RemoteAddr();
      const auto v = c->info.protocolVersion;
      st.protocol = std::string(v == 3   ? "MQTT 3.1"
                                : v == 4 ? "MQTT 3.1.1"
                                : v == 5 ? "MQTT 5"
                                         : "MQTT") +
                    " over " + std::string(conn->KindName());
    }
    {
      // The subscription and inflight locks are taken one after the other, never together, so the
      // two sets of figures may come from slightly different moments.
      auto subs = c->subMap.lockShared();
      st.subscriptions = subs->size();
      for (const auto& [filter, sub] : *subs) st.filters.push_back(filter);
    }
    {
      auto box = c->inflight.lockShared();
      st.inflight = box->inflight();
      st.queued = box->queued();
    }
    out.push_back(std::move(st));
    return true;
  });
  return out;
}

}  // namespace broker
