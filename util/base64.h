// Standard base64 (RFC 4648 section 4, with padding), by OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::string Base64(std::string_view bytes);

}  // namespace util
