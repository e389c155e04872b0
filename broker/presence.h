// Helpers of the presence notifications.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace broker {

// t as an RFC 3339 date and time in UTC with whole seconds, e.g. 2024-03-05T08:09:10Z.
std::string rfc3339UTC(std::time_t t);

}  // namespace broker
