#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  // RFC 4648 section 10, and bytes that need "+" and "/".
  EXPECT_EQ(util::Base64(""), "");
  EXPECT_EQ(util::Base64("f"), "Zg==");
  EXPECT_EQ(util::Base64("fo"), "Zm8=");
  EXPECT_EQ(util::Base64("foo"), "Zm9v");
  EXPECT_EQ(util::Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(util::Base64(std::string("\x00\xff\x10", 3)), "AP8Q");
  EXPECT_EQ(util::Base64("\xfb\xff\xbf"), "+/+/");
}

TEST(Base64, LongInputInPieces) {
  // Longer than one piece handed to OpenSSL, and not a multiple of 3.
  const std::string in(3 * (1u << 20) + 5, '\xff');
  const std::string out = util::Base64(in);
  ASSERT_EQ(out.size(), (in.size() + 2) / 3 * 4);
  EXPECT_EQ(out.substr(0, 8), "////////");
  EXPECT_EQ(out.substr(out.size() - 4), "//8=");
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

}  // namespace
