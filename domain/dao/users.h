// Accounts: the table user. Passwords are handed in clear and stored as salted slow hashes
// (util/password.h); no stored form leaves this package. A verified password is remembered in
// memory (see CheckPassword) so that a device reconnecting with the same credentials does not
// pay the slow hash again.
#pragma once

#include "domain/dao/dao.h"
#include "domain/dao/store.h"
#include "util/password.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace dao {

// The administrator's user name: the account that may use every topic and manage accounts.
inline constexpr std::string_view adminName = "tarq";

// The cost of the hashes made from now on (tests choose a cheap one).
void SetPasswordCost(const util::PasswordCost& cost);

// The account's identifier when an account of this name has this password; 0 otherwise. An
// old digest that matches is replaced by a new hash. A match is remembered under a keyed hash
// of name and password (the key is random per process, the memory holds no password) together
// with the stored form it matched: the next check with the same credentials reads the row, and
// skips the slow hash while the stored form is unchanged.
util::Result<std::int64_t> CheckPassword(std::string_view username, std::string_view password);

// Slow password checks made so far (CheckPassword's that the remembered credentials did not
// answer).
std::uint64_t SlowPasswordChecks();

// Whether the account with this identifier still carries this name.
util::Result<bool> AccountExists(std::int64_t id, std::string_view username);

// The credential version of the account with this identifier and name (raised by every change
// of its password); notFound when there is no such account.
util::Result<std::int64_t> CredentialVersion(std::int64_t id, std::string_view username);

// The account of this name (identifier and name); notFound when there is none.
util::Result<User> FindUser(std::string_view username);

// Every account (identifier and name), in the file's order.
util::Result<std::vector<User>> ListUsers();

// Creates the accounts in one transaction, all or none; a name already taken (or repeated in
// the list) is skipped. The number created.
util::Result<std::int64_t> CreateUsers(const std::vector<User>& users);

// Sets the password of the account of this name and raises its credential version; the number
// of accounts changed (0 or 1).
util::Result<std::int64_t> SetPassword(std::string_view username, std::string_view password);

// What DeleteUser removes, in its order.
enum class UserData { messages, topics, projects, account };

// Deletes the account with this identifier with its messages, topics and projects, in the
// order of UserData, stopping at the first failure (failedAt, when given, names it). The
// number of accounts deleted (0 or 1).
util::Result<std::int64_t> DeleteUser(std::int64_t id, UserData* failedAt = nullptr);

// Whether the administrator's password is still the documented default
// (util::defaultAdminPassword): the one test of it that the start-up warning, the API and the
// MQTT login share. False when the account is missing.
util::Result<bool> AdminUsesDefaultPassword();

// Whether an account of this name exists.
util::Result<bool> UserExists(std::string_view username);

// Whether the table user ever held a row (SQLite's high-water mark of its identifiers): tells a
// first start from a start after the administrator was deleted.
util::Result<bool> AccountsEverCreated();

// Creates the administrator with the initial password; duplicateName when it exists.
util::Error CreateAdmin();

}  // namespace dao
