// Stored passwords. New and changed passwords are stored as argon2id hashes in argon2's encoded
// form ("$argon2id$v=19$m=...,t=...,p=...$<salt>$<hash>"), each with a random salt of its own.
// Files written by older versions hold the MD5 digest of Pwd (util/md5.h): those still verify,
// and the caller replaces them with a new hash after the first successful check.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The cost of a new hash: argon2id with 19 MiB of memory, two passes, one lane (tens of
// milliseconds on one core).
struct PasswordCost {
  unsigned memoryKiB = 19 * 1024;
  unsigned passes = 2;
  unsigned lanes = 1;
};

// A new stored form of password, with a fresh random salt. Empty only when the hash cannot be
// made (no memory); such a form never verifies.
std::string HashPassword(std::string_view password, const PasswordCost& cost = {});

enum class PasswordMatch {
  no,
  yes,
  yesLegacy,  // an old digest matched: store HashPassword(password) in its place
};

// Whether password is the one stored. Anything that is neither form matches nothing.
PasswordMatch VerifyPassword(std::string_view stored, std::string_view password);

// The administrator's documented first password, known to everyone: while the administrator
// still has it, the account is limited (see dao::AdminUsesDefaultPassword).
inline constexpr const char* defaultAdminPassword = "plumtea";

// The password the administrator gets when the account is created: TARQ_ADMIN_PASSWORD when
// set and not empty, otherwise defaultAdminPassword.
std::string InitialAdminPassword();

}  // namespace util
