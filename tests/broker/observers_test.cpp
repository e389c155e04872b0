// Observers of routed messages: active only while registered, every observer called, a
// released handle stops its observer even while another registration lives on.
#include "broker/observers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MessageObservers, ActiveOnlyWhileAHandleLives) {
  broker::MessageObservers obs;
  EXPECT_FALSE(obs.Active());
  std::vector<std::string> a, b;
  auto ha = obs.Add([&](const mqtt::PublishPacket& p) { a.emplace_back(p.TopicName()); });
  EXPECT_TRUE(obs.Active());
  {
    auto hb = obs.Add([&](const mqtt::PublishPacket& p) { b.emplace_back(p.Payload()); });
    obs.Notify(mqtt::PublishPacket("t/1", "x"));
  }
  EXPECT_TRUE(obs.Active());
  obs.Notify(mqtt::PublishPacket("t/2", "y"));
  ha.reset();
  EXPECT_FALSE(obs.Active());
  obs.Notify(mqtt::PublishPacket("t/3", "z"));
  EXPECT_EQ(a, (std::vector<std::string>{"t/1", "t/2"}));
  EXPECT_EQ(b, (std::vector<std::string>{"x"}));
}

TEST(MessageObservers, HandleOutlivesTheObserverList) {
  std::shared_ptr<void> h;
  int calls = 0;
  {
    broker::MessageObservers obs;
    h = obs.Add([&](const mqtt::PublishPacket&) { ++calls; });
    obs.Notify(mqtt::PublishPacket("t", ""));
  }
  h.reset();  // releasing after the list is gone is safe
  EXPECT_EQ(calls, 1);
}

}  // namespace
