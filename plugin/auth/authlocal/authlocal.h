// The "authlocal" provider: accounts from the table user, topic rights from the table topic of
// the local database. A user may use a topic when one of the names the user declared begins
// with it (the requested topic is a prefix of a declared name, so "u1/" grants nothing unless a
// name such as "u1/lamp" is declared, and a declared "u1/lamp" allows "u1/lamp" and "u1/l", not
// "u1/lamp/on"); the administrator "tarq" may use every topic.
#pragma once

#include "plugin/auth/auth.h"

#include <string>

namespace authlocal {

class authLocal final : public auth::Auth {
 public:
  bool CheckConnect(const std::string& clientID, const std::string& username, const std::string& password) override;
  bool CheckACL(const std::string& action, const std::string& clientID, const std::string& username,
                const std::string& ip, const std::string& topic) override;
};

}  // namespace authlocal
