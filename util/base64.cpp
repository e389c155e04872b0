#include "util/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace util {

std::string Base64(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: long inputs go in pieces of whole 3-byte groups.
  constexpr std::size_t piece = 3 * (1u << 20);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4 + 1);  // and the NUL EVP_EncodeBlock writes
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.resize(start + static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace util
