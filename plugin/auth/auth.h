// The authentication and authorisation gate's providers. One provider is chosen by name at
// start; without one every connection and topic is allowed.
#pragma once

#include "util/error.h"

#include <memory>
#include <string>

namespace auth {

// Actions of CheckACL.
inline constexpr const char* SUB = "1";
inline constexpr const char* PUB = "2";

class Auth {
 public:
  virtual ~Auth() = default;
  // true: the client may connect.
  virtual bool CheckConnect(const std::string& clientID, const std::string& username, const std::string& password) = 0;
  // true: the client may publish (action "2") or subscribe (action "1") on topic.
  virtual bool CheckACL(const std::string& action, const std::string& clientID, const std::string& username,
                        const std::string& ip, const std::string& topic) = 0;
  // Reads the provider's own files again (on SIGHUP). A file that cannot be read or has errors
  // is refused with the error and the rules in force stay; checks running meanwhile see either
  // the old rules or the new ones, never a mixture. A provider without files does nothing.
  virtual util::Error Reload() { return {}; }
  // The file Reload reads; empty for a provider without one.
  virtual std::string ReloadFile() const { return {}; }
};

// "authfile", "authhttp" or "authlocal" (exact names); any other name gives none. A provider
// that cannot start writes its error to standard error and ends the process.
std::shared_ptr<Auth> NewAuth(const std::string& name);

}  // namespace auth
