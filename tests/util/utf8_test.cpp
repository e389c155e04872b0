// Well-formed UTF-8, and the parts of ill-formed text that one U+FFFD replaces.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(UTF8, Valid) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"a/b/c", true},
      {"\xc3\xa9t\xc3\xa9", true},         // é
      {"\xe4\xb8\xad\xe6\x96\x87", true},  // 中文
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xef\xbf\xbf", true},              // U+FFFF is allowed
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xff", false},                     // never valid
      {"\x80", false},                     // lone continuation byte
      {"\xc3", false},                     // truncated
      {"\xe4\xb8", false},                 // truncated
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong
      {"\xf0\x80\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xed\xbf\xbf", false},             // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},     // five-byte form
      {"a\xc3(", false},                   // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(UTF8, StepsOverMaximalIllFormedParts) {
  struct Case {
    std::string text;
    std::size_t len;
    bool valid;
  } cases[] = {
      {"a", 1, true},
      {"\xe4\xb8\xad", 3, true},
      {"\xe2\x82"
       "a",
       2, false},  // the start of a sequence, cut short: one part
      {"\xf0\x9f\x98", 3, false},
      {"\xed\xa0\x80", 1, false},  // a surrogate's lead byte alone
      {"\xc0\xaf", 1, false},
      {"\x80", 1, false},
  };
  for (const auto& c : cases) {
    const UTF8Step st = NextUTF8(c.text, 0);
    EXPECT_EQ(st.len, c.len) << testing::PrintToString(c.text);
    EXPECT_EQ(st.valid, c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace util
