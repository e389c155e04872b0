// The presence payload's pieces: the JSON string of a client identifier and the RFC 3339 time.
#include "broker/presence.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace broker {
namespace {

TEST(JsonQuote, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"dev1", R"("dev1")"},
      {"dev\"1", R"("dev\"1")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("x\x01y\x1f", 4), R"("x\u0001y\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\xE8\xAE\xBE\xE5\xA4\x87", "\"\xE8\xAE\xBE\xE5\xA4\x87\""},  // valid UTF-8 kept as is
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},                              // invalid byte
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    const std::string got = jsonQuote(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Always a valid JSON string.
    EXPECT_NO_THROW((void)nlohmann::json::parse(got)) << got;
  }
  // Round trip of the characters that need escaping.
  const std::string id = "q\"b\\c\x02";
  EXPECT_EQ(nlohmann::json::parse(jsonQuote(id)).get<std::string>(), id);
}

TEST(Rfc3339UTC, Table) {
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(1709626150), "2024-03-05T08:09:10Z");
  EXPECT_EQ(rfc3339UTC(4102444799), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace broker
