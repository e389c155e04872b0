/*
 * Gives the Errc values texts and an error category, so that they can travel as std::error_code.
 */
#include "net/errors.h"

#include <string>

namespace net {

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int v) const override {
    switch (static_cast<Errc>(v)) {
      case Errc::eof: return "EOF";
      case Errc::timeout: return "i/o timeout";
      case Errc::closed: return "use of closed network connection";
      case Errc::tooLarge: return "packet too large";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& errorCategory() {
  // One shared instance, because std::error_code compares categories by address; a second one
  // would make equal codes differ.
  static const Category c;
  return c;
}

}  // namespace net
