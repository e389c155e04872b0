#pragma once

#include <string>
#include <string_view>

namespace util {

// The salt appended to every password before digesting. Read once from TARQ_PASSWORD_SALT,
// otherwise the built-in value. It must never change for an existing database.
const std::string& tokenSecret();

// MD5 of pwd followed by tokenSecret(), as 32 lowercase hexadecimal characters.
std::string Pwd(std::string_view pwd);

}  // namespace util
