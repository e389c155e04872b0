#include "util/md5.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace util {

namespace {
// The built-in salt: a line feed, a line of 66 characters, a line feed, a line of 66
// characters, a line feed (135 characters, 351 bytes in UTF-8). Every stored digest depends
// on it: it must never change.
constexpr const char* builtinSalt =
    "\n"
    "tarq/"
    "salt#1:"
    "梅花落尽东风起茶烟轻扬竹影斜小院无人闻鸟语一窗明月照书家山高水长云自在夜静灯清客未眠春来江水绿如蓝谁家玉笛暗"
    "\n"
    "plum&tea=v2;"
    "细雨湿衣看不见闲花落地听无声江流天地外山色有无中行到水穷处坐看云起时人闲桂花落夜静春山空月出惊山鸟时鸣春涧中"
    "\n";
}  // namespace

const std::string& tokenSecret() {
  // An empty TARQ_PASSWORD_SALT counts as unset: a stray "TARQ_PASSWORD_SALT=" must not
  // silently change every digest.
  static const std::string salt = [] {
    const char* env = std::getenv("TARQ_PASSWORD_SALT");
    return std::string(env && *env ? env : builtinSalt);
  }();
  return salt;
}

std::string Pwd(std::string_view pwd) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string& salt = tokenSecret();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pwd.data(), pwd.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    std::abort();  // MD5 is always available in OpenSSL's default provider
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace util
