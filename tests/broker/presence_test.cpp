// The presence payload's time.
#include "broker/presence.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace broker {
namespace {

TEST(Rfc3339UTC, Table) {
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(1709626150), "2024-03-05T08:09:10Z");
  EXPECT_EQ(rfc3339UTC(4102444799), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace broker
