/*
 * Picks the authentication provider that matches a name exactly and hands it out through the
 * common Auth interface, or a null pointer for a name it does not know.
 */
#include "plugin/auth/auth.h"

#include "plugin/auth/authfile/acl.h"
#include "plugin/auth/authhttp/authhttp.h"
#include "plugin/auth/authlocal/authlocal.h"

#include <cstdio>
#include <cstdlib>

namespace auth {

namespace {
// The path is relative, so the file is looked up from the process's working directory.
constexpr const char* aclFile = "./plugin/auth/authfile/acl.conf";
}

std::shared_ptr<Auth> NewAuth(const std::string& name) {
  if (name == "authfile") {
    auto config = acl::AclConfigLoad(aclFile);
    if (!config) {
      // Start-up cannot go on without the rules; no listener has been opened yet.
      std::fprintf(stderr, "%s\n", config.error().message().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    return std::make_shared<acl::aclAuth>(*config);
  }
  if (name == "authhttp") return authhttp::Init();
  if (name == "authlocal") return std::make_shared<authlocal::authLocal>();
  return nullptr;
}

}  // namespace auth
