// Accounts: the table user. Passwords are handed in clear and stored as digests; no digest
// leaves this package.
#pragma once

#include "domain/dao/dao.h"
#include "domain/dao/store.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace dao {

// The administrator's user name: the account that may use every topic and manage accounts.
inline constexpr std::string_view adminName = "tarq";

// The account's identifier when an account of this name has this password; 0 otherwise.
util::Result<std::int64_t> CheckPassword(std::string_view username, std::string_view password);

// Whether the account with this identifier still carries this name.
util::Result<bool> AccountExists(std::int64_t id, std::string_view username);

// The account of this name (identifier and name); notFound when there is none.
util::Result<User> FindUser(std::string_view username);

// Every account (identifier and name), in the file's order.
util::Result<std::vector<User>> ListUsers();

// Creates the accounts in one transaction, all or none; a name already taken (or repeated in
// the list) is skipped. The number created.
util::Result<std::int64_t> CreateUsers(const std::vector<User>& users);

// Sets the password of the account of this name; the number of accounts changed (0 or 1).
util::Result<std::int64_t> SetPassword(std::string_view username, std::string_view password);

// What DeleteUser removes, in its order.
enum class UserData { messages, topics, projects, account };

// Deletes the account with this identifier with its messages, topics and projects, in the
// order of UserData, stopping at the first failure (failedAt, when given, names it). The
// number of accounts deleted (0 or 1).
util::Result<std::int64_t> DeleteUser(std::int64_t id, UserData* failedAt = nullptr);

// Whether the administrator's password is still the initial one (util::InitialAdminPassword):
// the one test of it that the start-up warning and the API share. False when the account is
// missing.
util::Result<bool> AdminUsesInitialPassword();

// Whether an account of this name exists.
util::Result<bool> UserExists(std::string_view username);

// Creates the administrator with the initial password; duplicateName when it exists.
util::Error CreateAdmin();

}  // namespace dao
