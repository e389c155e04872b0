/*
 * Makes and checks stored passwords. HashPassword encodes a new salted argon2id hash;
 * VerifyPassword picks the check from the shape of the stored text and reports a match of an old
 * digest separately, so that the caller can store a new hash. InitialAdminPassword supplies the
 * administrator's first password.
 */
#include "util/password.h"

#include "util/md5.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace util {

namespace {
constexpr std::size_t saltBytes = 16;
constexpr std::size_t hashBytes = 32;
constexpr std::string_view argon2idPrefix = "$argon2id$";

bool isLegacyDigest(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

std::string HashPassword(std::string_view password, const PasswordCost& cost) {
  unsigned char salt[saltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  // The length counts the terminating zero, which the returned string leaves out.
  const std::size_t len = argon2_encodedlen(cost.passes, cost.memoryKiB, cost.lanes, saltBytes, hashBytes, Argon2_id);
  std::vector<char> out(len);
  int rc = argon2id_hash_encoded(cost.passes, cost.memoryKiB, cost.lanes, password.data(), password.size(), salt,
                                 sizeof salt, hashBytes, out.data(), out.size());
  if (rc != ARGON2_OK) return {};
  return std::string(out.data());
}

PasswordMatch VerifyPassword(std::string_view stored, std::string_view password) {
  if (stored.substr(0, argon2idPrefix.size()) == argon2idPrefix) {
    const std::string encoded(stored);  // argon2 wants a terminated string
    // The encoded text carries its own salt and cost, so hashes made with another PasswordCost
    // still verify.
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK ? PasswordMatch::yes
                                                                                           : PasswordMatch::no;
  }
  if (isLegacyDigest(stored)) {
    const std::string digest = Pwd(password);
    // Both sides are 32 characters, as isLegacyDigest has checked for stored, so the comparison
    // stays in bounds; its time does not depend on where they differ.
    return CRYPTO_memcmp(digest.data(), stored.data(), digest.size()) == 0 ? PasswordMatch::yesLegacy
                                                                           : PasswordMatch::no;
  }
  // The empty result of a failed HashPassword ends here.
  return PasswordMatch::no;
}

std::string InitialAdminPassword() {
  const char* env = std::getenv("TARQ_ADMIN_PASSWORD");
  return env && *env ? env : defaultAdminPassword;
}

}  // namespace util
