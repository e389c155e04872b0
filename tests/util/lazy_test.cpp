// The lazily allocated containers every client holds.
#include "util/lazy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {
namespace {

TEST(LazyMap, EmptyMapAnswersLikeAnEmptyMapAndAllocatesWithItsFirstEntry) {
  LazyMap<std::unordered_map<std::uint16_t, int>> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.size(), 0u);
  // Before the first insertion, lookup and iteration must already agree on end(), on the const
  // path too.
  EXPECT_TRUE(m.find(7) == m.end());
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_EQ(m.erase(7), 0u);
  EXPECT_THROW(m.at(7), std::out_of_range);
  const auto& cm = m;
  EXPECT_TRUE(cm.find(7) == cm.end());

  EXPECT_TRUE(m.emplace(7, 70).second);
  // The key is taken, so emplace reports false and keeps 70, which at(7) relies on below.
  EXPECT_FALSE(m.emplace(7, 71).second);
  m[8] = 80;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(7), 70);
  auto it = m.find(8);
  ASSERT_TRUE(it != m.end());
  m.erase(it);
  EXPECT_EQ(m.size(), 1u);
  int sum = 0;
  for (const auto& [k, v] : m) sum += k + v;
  // Only key 7 is left once 8 is erased, so the sum is 7 + 70 = 77.
  EXPECT_EQ(sum, 77);

  // The map itself, for functions that take it by reference.
  std::unordered_map<std::uint16_t, int>& raw = m;
  // An entry added through the reference must count in m itself: keys 7 and 9 give size 2.
  raw.emplace(9, 90);
  EXPECT_EQ(m.size(), 2u);

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.find(7) == m.end());
}

TEST(LazyMap, OrderedMapIteratesInOrder) {
  LazyMap<std::map<std::string, int>> m;
  m["b"] = 2;
  m["a"] = 1;
  m["c"] = 3;
  std::string keys;
  for (const auto& [k, v] : m) keys += k;
  EXPECT_EQ(keys, "abc");
  auto it = m.find("b");
  ASSERT_TRUE(it != m.end());
  // Erasing by iterator returns the entry after the removed one, here "c"; the absent "zz" then
  // removes nothing, leaving "a" and "c".
  EXPECT_EQ(m.erase(it)->first, "c");
  EXPECT_EQ(m.erase("zz"), 0u);
  EXPECT_EQ(m.size(), 2u);
}

// The ways the client's working lists are used: filled through V&, moved out and back.
TEST(LazyVector, WorksWhereAVectorIsExpected) {
  LazyVector<std::vector<int>> lv;
  EXPECT_TRUE(lv.empty());
  EXPECT_EQ(lv.size(), 0u);
  // Clearing must also work before anything was stored.
  lv.clear();
  auto fill = [](std::vector<int>& v) { v.assign({1, 2, 3}); };
  fill(lv);
  EXPECT_EQ(lv.size(), 3u);
  EXPECT_EQ(lv[1], 2);
  // The move hands the elements to a plain vector; lv is not read again until it is assigned a new
  // value below.
  std::vector<int> out = std::move(lv);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  out.push_back(4);
  lv = std::move(out);
  EXPECT_EQ(lv.size(), 4u);
  lv.clear();
  EXPECT_TRUE(lv.empty());
}

}  // namespace
}  // namespace util
