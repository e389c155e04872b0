// JSON string literals: escapes, U+FFFD for ill-formed UTF-8, the HTML escapes, and the same
// text as the JSON library writes.
#include "util/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace util {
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
    const std::string got = JSONQuote(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Always a valid JSON string.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
  // Round trip of the characters that need escaping.
  const std::string id = "q\"b\\c\x02";
  EXPECT_EQ(nlohmann::json::parse(JSONQuote(id)).get<std::string>(), id);
}

TEST(JsonQuote, SameAsTheLibraryWithAndWithoutHTMLEscapes) {
  std::vector<std::string> texts = {
      "",
      "plain",
      "quote\" back\\ slash",
      "ctl \b\f\n\r\t \x01\x1f\x7f",
      "<tag>&amp;",
      "中文 °C 😀",
      "bad \xff byte",
      "cut \xe4\xb8",
      "cut \xe2\x82"
      "a",
      "cut4 \xf0\x9f\x98",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "\xf4\x90\x80\x80 too big",
      std::string("nul \0 inside", 13),
  };
  for (int i = 0; i < 256; ++i) texts.push_back(std::string(1, static_cast<char>(i)) + "x");
  for (const auto& t : texts) {
    const std::string lib = nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(JSONQuote(t), lib) << testing::PrintToString(t);
    std::string html;
    for (char ch : lib) {
      if (ch == '<') html += "\\u003c";
      else if (ch == '>') html += "\\u003e";
      else if (ch == '&') html += "\\u0026";
      else html.push_back(ch);
    }
    EXPECT_EQ(JSONQuote(t, true), html) << testing::PrintToString(t);
  }
}

}  // namespace
}  // namespace util
