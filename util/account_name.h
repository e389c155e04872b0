// Account names: what a user name may be. A name is the first level of its owner's topics
// ("alice" owns "alice/..."), so it must be one level of a topic name and no wildcard.
#pragma once

#include <string_view>

namespace util {

// Whether name may name an account: not empty, well-formed UTF-8, no "/", "+" or "#", no
// leading "$" (the broker's own topics), and no control character (C0, DEL or C1).
bool ValidAccountName(std::string_view name);

}  // namespace util
