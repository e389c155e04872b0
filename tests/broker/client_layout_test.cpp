// What an idle client holds: the rarely used parts (the will, the waiters for the end of Close)
// are allocated only when there are any, and the object stays within its size budget, since
// every connected client holds one.
#include "broker/client.h"

#include <gtest/gtest.h>

namespace broker {
namespace {

std::shared_ptr<client> makeClient(std::shared_ptr<const mqtt::PublishPacket> will = nullptr) {
  broker::info i;
  i.clientID = "layout";
  return std::make_shared<client>(nullptr, nullptr, i, std::move(will));
}

TEST(ClientLayout, AnIdleClientWithoutAWillHoldsNoRarePart) {
  auto c = makeClient();
  EXPECT_EQ(c->link.lock()->extra, nullptr);
}

TEST(ClientLayout, TheWillAndTheCloseWaitersLiveInTheRarePart) {
  auto will = std::make_shared<const mqtt::PublishPacket>("w/t", "gone", 1, false, 0);
  auto c = makeClient(will);
  {
    auto l = c->link.lock();
    ASSERT_NE(l->extra, nullptr);
    EXPECT_EQ(l->extra->will, will);
  }

  // A waiter on a client without a will allocates the part, and is called once Close ends.
  auto plain = makeClient();
  int called = 0;
  ASSERT_TRUE(plain->whenClosed([&called] { ++called; }));
  ASSERT_NE(plain->link.lock()->extra, nullptr);
  plain->Close();
  EXPECT_TRUE(plain->closeEnded());
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(plain->whenClosed([&called] { ++called; }));
  EXPECT_EQ(called, 1);
}

// Every connected client holds one of these: a field added here costs as much per idle
// connection. Rarely used state belongs in a part allocated when used (see linkState::rare).
TEST(ClientLayout, TheClientStaysWithinItsBudget) { EXPECT_LE(sizeof(client), 280u); }

}  // namespace
}  // namespace broker
