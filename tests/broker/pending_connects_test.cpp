// The budget of bytes held by connections before the end of their CONNECT: over it, the newest
// connection that holds bytes is closed, and the older ones keep their place.
#include "broker/pending_connects.h"

#include "tests/net/loopback.h"

#include <gtest/gtest.h>

#include <optional>

namespace broker {
namespace {

using net::Pair;

TEST(PendingConnects, OverTheBudgetTheNewestIsClosed) {
  PendingConnects p(100);
  Pair a, b, c;
  std::optional<PendingConnects::Entry> ea(std::in_place, p, a.conn), eb(std::in_place, p, b.conn),
      ec(std::in_place, p, c.conn);
  ea->Holds(40);
  eb->Holds(40);
  EXPECT_EQ(p.Bytes(), 80u);
  ec->Holds(40);  // 120: the newest goes
  EXPECT_TRUE(c.conn->closing());
  EXPECT_FALSE(a.conn->closing());
  EXPECT_FALSE(b.conn->closing());
  EXPECT_EQ(p.Bytes(), 80u);

  // An older connection that grows past the budget: the newest holding bytes goes, which is
  // now the one that grew.
  eb->Holds(70);
  EXPECT_TRUE(b.conn->closing());
  EXPECT_FALSE(a.conn->closing());
  EXPECT_EQ(p.Bytes(), 40u);

  // A newer connection that holds nothing yet is passed over.
  Pair d;
  std::optional<PendingConnects::Entry> ed(std::in_place, p, d.conn);
  ea->Holds(120);
  EXPECT_TRUE(a.conn->closing());
  EXPECT_FALSE(d.conn->closing());
  EXPECT_EQ(p.Bytes(), 0u);

  // Entries leave when their CONNECT has been read; what they held is freed.
  ed->Holds(60);
  EXPECT_EQ(p.Bytes(), 60u);
  ed.reset();
  ea.reset(), eb.reset(), ec.reset();
  EXPECT_EQ(p.Bytes(), 0u);
}

}  // namespace
}  // namespace broker
