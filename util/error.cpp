/*
 * Supplies the error category that codes of util::Errc carry.
 */
#include "util/error.h"

namespace util {

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "util"; }
  std::string message(int) const override { return "failed"; }
};
}  // namespace

const std::error_category& errorCategory() {
  // Categories compare by address, so these codes must all share one object.
  static const Category c;
  return c;
}

}  // namespace util
