#include "util/md5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The built-in salt: line feed, 66 characters, line feed, 66 characters, line feed; 135
// characters and 351 bytes in UTF-8.
TEST(TokenSecret, BuiltInShape) {
  ASSERT_EQ(std::getenv("TARQ_PASSWORD_SALT"), nullptr) << "the test checks the built-in salt";
  const std::string& s = util::tokenSecret();
  EXPECT_EQ(s.size(), 351u);
  EXPECT_EQ(codePoints(s), 135u);
  ASSERT_EQ(s.front(), '\n');
  ASSERT_EQ(s.back(), '\n');
  std::size_t mid = s.find('\n', 1);
  ASSERT_NE(mid, std::string::npos);
  EXPECT_EQ(codePoints(s.substr(1, mid - 1)), 66u);
  EXPECT_EQ(codePoints(s.substr(mid + 1, s.size() - mid - 2)), 66u);
  EXPECT_EQ(s.find('\n', mid + 1), s.size() - 1);
}

// Digests computed independently (Python's hashlib over the password and the built-in salt).
// They pin the salt: if one of these changes, every stored password stops matching.
TEST(Pwd, KnownDigests) {
  struct Case {
    const char* pwd;
    const char* want;
  };
  const Case cases[] = {
      {"plumtea", "bfb9fa91e3d768ee7eade9b45b7588e7"},
      {"", "f417366ab5c51dcb1734256875e9680a"},
      {"Plumtea", "fa9091b612ff239d7eb854348e8f3dfa"},
      {"密码", "3dc1c8789c244f014b0bbfcc6b4f18cd"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::Pwd(c.pwd), c.want) << c.pwd;
}

TEST(Pwd, FormatAndStability) {
  std::regex hex("[0-9a-f]{32}");
  for (const char* p : {"", "a", "tarq", "plumtea"}) {
    std::string d = util::Pwd(p);
    EXPECT_TRUE(std::regex_match(d, hex)) << d;
    EXPECT_EQ(d, util::Pwd(p));
  }
  EXPECT_NE(util::Pwd("abc"), util::Pwd("ABC"));
  // Bytes after a NUL count.
  EXPECT_NE(util::Pwd(std::string_view("a\0b", 3)), util::Pwd(std::string_view("a\0c", 3)));
}

TEST(PwdDeathTest, SaltFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the salt is read once
  EXPECT_EXIT(
      {
        setenv("TARQ_PASSWORD_SALT", "pepper", 1);
        // md5("plumteapepper")
        std::exit(util::tokenSecret() == "pepper" && util::Pwd("plumtea") == "b3ab0e7dcd50c1ec81a8213549bb2ffe" ? 0
                                                                                                                : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("TARQ_PASSWORD_SALT", "", 1);  // empty counts as unset
        std::exit(util::tokenSecret().size() == 351 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
