// The "authlocal" provider: accounts from the table user, topic rights from the table topic of
// the local database. A user may use a topic when one of the names the user declared begins
// with it (the requested topic is a prefix of a declared name, so "u1/" grants nothing unless a
// name such as "u1/lamp" is declared, and a declared "u1/lamp" allows "u1/lamp" and "u1/l", not
// "u1/lamp/on"); the administrator "tarq" may use every topic. A subscription filter with a
// wildcard is allowed when it stays inside the user's own prefix ("u1/#", "u1/+/temp"), whatever
// is declared; no other wildcard filter is.
#pragma once

#include "plugin/auth/auth.h"

#include <string>
#include <string_view>

namespace authlocal {

class authLocal final : public auth::Auth {
 public:
  bool CheckConnect(const std::string& clientID, const std::string& username, const std::string& password) override;
  bool CheckACL(const std::string& action, const std::string& clientID, const std::string& username,
                const std::string& ip, const std::string& topic) override;
};

// Whether filter, which holds a wildcard, selects only names below "<username>/": it begins with
// that prefix, each wildcard fills a whole level and "#" is the last one. The user name must be a
// valid account name (no "/", wildcard or leading "$").
bool ownWildcardFilter(std::string_view username, std::string_view filter);

}  // namespace authlocal
