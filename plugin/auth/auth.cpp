#include "plugin/auth/auth.h"

namespace auth {

std::shared_ptr<Auth> NewAuth(const std::string& name) {
  (void)name;
  return nullptr;
}

}  // namespace auth
