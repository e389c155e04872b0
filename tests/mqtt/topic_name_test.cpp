// Topic names that may be published, and why the others may not.
#include "mqtt/topic_name.h"

#include <gtest/gtest.h>

#include <string>

namespace mqtt {
namespace {

TEST(TopicName, TheRulesOfPublishing) {
  // The longest topic a two-byte length can carry. The limit counts bytes, not characters, and one
  // more must be refused.
  const std::string longest(65535, 'a');
  struct Case {
    // A std::string rather than a C string, so the case with an embedded zero keeps its three
    // bytes.
    std::string name;
    const char* problem;
  } cases[] = {
      {"a/b", nullptr},
      {"/", nullptr},
      {"a//b/", nullptr},
      {"$SYS/x", nullptr},
      {"sp ace/ünï/日本/🙂", nullptr},
      {longest, nullptr},
      {"", "empty"},
      {longest + "a", "longer than 65535 bytes"},
      {std::string("a\0b", 3), "contains U+0000"},
      {"a/#", "contains a wildcard ('#' or '+')"},
      {"+", "contains a wildcard ('#' or '+')"},
      {"a+b", "contains a wildcard ('#' or '+')"},
      {"\xff", "not well-formed UTF-8"},
      {"a\xc3", "not well-formed UTF-8"},             // truncated
      {"\xc0\xaf", "not well-formed UTF-8"},          // overlong "/"
      {"\xed\xa0\x80", "not well-formed UTF-8"},      // surrogate
      {"\xf4\x90\x80\x80", "not well-formed UTF-8"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const char* got = TopicNameProblem(c.name);
    if (c.problem) {
      // Guards the comparison below, which needs a real string. Names are cut to 20 bytes so that
      // the 65535-byte ones do not flood the output.
      ASSERT_NE(got, nullptr) << c.name.substr(0, 20);
      EXPECT_STREQ(got, c.problem) << c.name.substr(0, 20);
    } else {
      // A null result means the name may be published.
      EXPECT_EQ(got, nullptr) << c.name.substr(0, 20) << ": " << got;
    }
  }
}

}  // namespace
}  // namespace mqtt
