/*
 * Checks how auth::NewAuth turns a provider name into an object. Names must match exactly, a
 * provider whose configuration is missing or malformed ends the process with code 1 and a message,
 * and good files give a working provider. The tests write the files under plugin/ in the working
 * directory and remove them again, because the next test may count on their absence.
 */
#include "plugin/auth/auth.h"
#include "plugin/auth/authfile/acl.h"
#include "plugin/auth/authhttp/authhttp.h"
#include "plugin/auth/authlocal/authlocal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// These run in the test program's working directory (see test_env.h), which has no plugin/
// directory until a test makes one.
namespace {

TEST(NewAuth, ExactNames) {
  EXPECT_NE(dynamic_cast<authlocal::authLocal*>(auth::NewAuth("authlocal").get()), nullptr);
  // Near misses in case, a trailing space and the empty name must give null and not a default
  // provider.
  for (const char* name : {"", "AuthLocal", "authLocal", "authlocal ", "AUTHFILE", "none", "local"}) {
    EXPECT_EQ(auth::NewAuth(name), nullptr) << name;
  }
}

TEST(NewAuthDeathTest, ProvidersThatCannotStartEndTheProcess) {
  std::filesystem::remove_all("plugin");
  EXPECT_EXIT(auth::NewAuth("authfile"), testing::ExitedWithCode(1),
              "open \\./plugin/auth/authfile/acl\\.conf: no such file or directory");
  EXPECT_EXIT(auth::NewAuth("authhttp"), testing::ExitedWithCode(1), "读取配置文件错误: ");

  std::filesystem::create_directories("plugin/auth/authfile");
  std::filesystem::create_directories("plugin/auth/authhttp");
  // The first line is valid by itself, as the next test shows; the message must quote the second.
  std::ofstream("plugin/auth/authfile/acl.conf") << "allow username u 3 #\nallow username u 4 #\n";
  EXPECT_EXIT(auth::NewAuth("authfile"), testing::ExitedWithCode(1), "\"allow username u 4 #\" format is error");
  // Valid JSON with a number where a URL belongs, so reading succeeds and the later decoding step
  // fails.
  std::ofstream("plugin/auth/authhttp/http.json") << "{\"auth\": 1}";
  EXPECT_EXIT(auth::NewAuth("authhttp"), testing::ExitedWithCode(1), "拆箱配置文件错误: ");
  std::filesystem::remove_all("plugin");
}

TEST(NewAuth, ProvidersFromTheirFiles) {
  std::filesystem::create_directories("plugin/auth/authfile");
  std::filesystem::create_directories("plugin/auth/authhttp");
  std::ofstream("plugin/auth/authfile/acl.conf") << "allow username u 3 #";
  std::ofstream("plugin/auth/authhttp/http.json") << R"({"auth":"http://127.0.0.1:1/a","acl":"http://127.0.0.1:1/b"})";

  auto file = auth::NewAuth("authfile");
  ASSERT_NE(dynamic_cast<acl::aclAuth*>(file.get()), nullptr);
  EXPECT_TRUE(file->CheckACL("2", "c", "u", "ip", "x"));
  // Differs from the call above in the username alone, so the rule for u must not let v through.
  EXPECT_FALSE(file->CheckACL("2", "c", "v", "ip", "x"));

  auto http = auth::NewAuth("authhttp");
  auto* h = dynamic_cast<authhttp::authHTTP*>(http.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->config().AuthURL, "http://127.0.0.1:1/a");
  EXPECT_EQ(h->config().ACLURL, "http://127.0.0.1:1/b");
  std::filesystem::remove_all("plugin");
}

}  // namespace
