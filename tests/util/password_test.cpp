#include "util/md5.h"
#include "util/password.h"

#include <gtest/gtest.h>

namespace {

using util::PasswordMatch;

// A cheap cost keeps the test fast; the form and the checks are the same.
const util::PasswordCost cheap{1024, 1, 1};

TEST(Password, HashVerifiesOnlyItsOwnPassword) {
  const std::string h = util::HashPassword("s3cret", cheap);
  ASSERT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
  EXPECT_EQ(h.find("s3cret"), std::string::npos);
  EXPECT_EQ(util::VerifyPassword(h, "s3cret"), PasswordMatch::yes);
  for (const char* wrong : {"", "s3cre", "s3cret ", "S3cret"})
    EXPECT_EQ(util::VerifyPassword(h, wrong), PasswordMatch::no);
  // one salt per hash: equal passwords, different stored forms, each verifies
  const std::string again = util::HashPassword("s3cret", cheap);
  EXPECT_NE(h, again);
  EXPECT_EQ(util::VerifyPassword(again, "s3cret"), PasswordMatch::yes);
  // the empty password is a password like any other
  EXPECT_EQ(util::VerifyPassword(util::HashPassword("", cheap), ""), PasswordMatch::yes);
}

TEST(Password, OldDigestsVerifyAsLegacy) {
  const std::string old = util::Pwd("plumtea");
  EXPECT_EQ(util::VerifyPassword(old, "plumtea"), PasswordMatch::yesLegacy);
  EXPECT_EQ(util::VerifyPassword(old, "plumte"), PasswordMatch::no);
}

TEST(Password, AnythingElseMatchesNothing) {
  for (const char* stored : {"", "plumtea", "$argon2id$", "$argon2i$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ$aGFzaA",
                             "0123456789abcdef0123456789ABCDEF"}) {
    EXPECT_EQ(util::VerifyPassword(stored, "plumtea"), PasswordMatch::no) << stored;
    EXPECT_EQ(util::VerifyPassword(stored, ""), PasswordMatch::no) << stored;
  }
}

}  // namespace
