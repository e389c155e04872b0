/*
 * Exercises the map from client identifier to client by itself, using clients that have neither
 * broker nor connection. Single-threaded steps cover storing, replacing and conditional removal.
 * Then four threads race for one entry, or write keys of their own, and the totals are checked
 * after the joins. Last, a status snapshot is compared with state set by hand on one client.
 */
#include "broker/registry.h"

#include "broker/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace broker {
namespace {

std::shared_ptr<client> makeClient(const std::string& id, const std::string& user = "", std::uint16_t keepalive = 0) {
  broker::info i;
  i.clientID = id;
  i.username = user;
  i.keepalive = keepalive;
  return std::make_shared<client>(nullptr, nullptr, i);
}

TEST(ClientRegistry, LoadStoreReplaceDelete) {
  ClientRegistry r;
  auto a = makeClient("a"), a2 = makeClient("a");
  EXPECT_EQ(r.Load("a"), nullptr);
  r.Store(a);
  EXPECT_EQ(r.Load("a"), a);
  // Replace returns the client it displaced; both share the identifier "a", so the size stays 1.
  EXPECT_EQ(r.Replace(a2), a);
  EXPECT_EQ(r.Load("a"), a2);
  EXPECT_EQ(r.Size(), 1u);

  // Only the client that holds the entry can remove it this way.
  EXPECT_FALSE(r.CompareAndDelete("a", a.get()));
  EXPECT_EQ(r.Load("a"), a2);
  EXPECT_TRUE(r.CompareAndDelete("a", a2.get()));
  EXPECT_EQ(r.Load("a"), nullptr);
  EXPECT_FALSE(r.CompareAndDelete("a", a2.get()));

  auto e = makeClient("");
  r.Store(e);  // the empty identifier is a key like any other
  EXPECT_EQ(r.LoadAndDelete(""), e);
  EXPECT_EQ(r.LoadAndDelete(""), nullptr);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(ClientRegistry, LoadAndDeleteGivesTheClientToExactlyOneCaller) {
  for (int round = 0; round < 50; ++round) {
    ClientRegistry r;
    r.Store(makeClient("x"));
    std::atomic<int> winners{0};
    std::vector<std::thread> ts;
    // Each thread adds 1 if it received the client: a sum of 0 would mean a lost entry, 2 or more
    // a client handed out twice.
    for (int t = 0; t < 4; ++t) ts.emplace_back([&] { winners += r.LoadAndDelete("x") != nullptr; });
    for (auto& t : ts) t.join();
    ASSERT_EQ(winners.load(), 1);
  }
}

TEST(ClientRegistry, ConcurrentWritersOfDifferentIdentifiers) {
  ClientRegistry r;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number as prefix keeps the keys disjoint, as in "0/5" and "1/5".
        std::string id = std::to_string(t) + "/" + std::to_string(i);
        auto c = makeClient(id);
        r.Store(c);
        // Odd i are removed again, so 1000 of each thread's 2000 stay, 4000 in all.
        if (i % 2) {
          EXPECT_TRUE(r.CompareAndDelete(id, c.get()));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.Size(), 4u * kPerThread / 2);
  std::size_t n = 0;
  r.Range([&](const std::string& id, const ClientRegistry::ClientPtr& c) {
    EXPECT_EQ(id, c->info.clientID);
    ++n;
    // Returning true continues the walk; stopping early would leave n below Size().
    return true;
  });
  EXPECT_EQ(n, r.Size());
}

TEST(ClientRegistry, StatusesReportEachClient) {
  ClientRegistry r;
  auto c = makeClient("dev1", "alice", 30);
  c->connectedAt = 1700000000;
  (*c->subMap.lock())["a/#"] = nullptr;
  (*c->subMap.lock())["b"] = nullptr;
  inflightElem e;
  e.packet = mqtt::PublishPacket("t", "x", 1, false, 5);
  // The lock is held by a temporary and released when this statement ends, before Statuses reads
  // the client.
  c->inflight.lock()->restore(std::move(e));
  r.Store(c);
  auto st = r.Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].clientID, "dev1");
  EXPECT_EQ(st[0].username, "alice");
  EXPECT_EQ(st[0].keepalive, 30);
  EXPECT_EQ(st[0].connectedSince, 1700000000);
  EXPECT_EQ(st[0].subscriptions, 2u);
  EXPECT_EQ(st[0].inflight, 1u);
  EXPECT_EQ(st[0].remoteAddr, "");  // no connection
}

}  // namespace
}  // namespace broker
