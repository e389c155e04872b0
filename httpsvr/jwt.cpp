/*
 * Builds and checks signed tokens made of three base64url segments joined by dots. Signing encodes
 * the header and claims texts, runs an HMAC over the two joined segments and appends the result.
 * Parse goes the other way: it splits the token, decodes header and claims, picks the digest from
 * the header's "alg", compares the signature and checks the time claims last. The first failing
 * step ends it with its error. The current time comes in as an argument; no clock is read here.
 */
#include "httpsvr/jwt.h"

#include "httpsvr/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace httpsvr::jwt {

using nlohmann::json;

const std::error_category& errorCategory() {
  class category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "jwt"; }
    std::string message(int) const override { return "token expired"; }
  };
  // Error codes compare categories by address, so every code must refer to this one object for a
  // test against Errc::expired to match.
  static const category c;
  return c;
}

namespace {

constexpr std::size_t maxSegmentDepth = 32;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const EVP_MD* hmacMethod(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Go's "%v" of a decoded JSON value, as the error text shows it.
std::string vText(const json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

util::Result<json> decodeSegment(std::string_view seg) {
  auto bytes = unbase64url(seg);
  if (!bytes) return bytes.error();
  // Header and claims are flat objects; anything nested deeper is refused like bad JSON.
  auto j = parseJSON(*bytes, maxSegmentDepth);
  if (!j) return util::Error("invalid character in JSON segment");
  if (!j->is_object()) return util::Error("JSON segment is not an object");
  return j;
}

// A time claim: absent is fine; present it must be a number.
util::Error timeClaim(const json& claims, const char* name, double now, bool mustBeAfter) {
  auto it = claims.find(name);
  if (it == claims.end()) return {};
  if (!it->is_number()) return util::Error(std::string("invalid type for claim ") + name);
  double t = it->get<double>();
  if (mustBeAfter) {  // exp: now must be before it
    // The moment of exp itself is already too late, whereas nbf and iat accept the equal moment:
    // with 1000 in each, now = 1000 fails exp and passes the others.
    if (!(now < t)) return util::Error(Errc::expired, "Token is expired");
  } else if (now < t) {  // nbf, iat: now must not be before it
    return util::Error(std::string(name) == "nbf" ? "Token is not valid yet" : "Token used before issued");
  }
  return {};
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast, a byte above 0x7f would be sign-extended where char is signed and overwrite
  // the bits of its neighbours in v.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters and two bytes give three, with the missing low bits
  // zero: "M" (0x4D) becomes 19 and 16, written "TQ".
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

util::Result<std::string> unbase64url(std::string_view text) {
  // Padding is dropped only from a text whose length is a multiple of four: "TQ==" becomes "TQ",
  // while "TQ=" keeps its sign and fails in b64value.
  if (text.size() % 4 == 0) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return util::Error("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64value(c);
    if (v < 0) return util::Error("illegal base64 data");
    // Old bits may run off the top of acc, since at most the lowest 12 are still needed. For "TQ",
    // 19 and 16 make 1232; shifted right by 4 that is 77, "M".
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The unused low bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return util::Error("illegal base64 data");
  return out;
}

std::string Sign(std::string_view alg, std::string_view headerJSON, std::string_view claimsJSON, std::string_view key) {
  std::string signing = base64url(headerJSON) + "." + base64url(claimsJSON);
  const EVP_MD* md = hmacMethod(alg);
  std::string sig = md ? hmac(md, key, signing) : std::string();
  return signing + "." + base64url(sig);
}

util::Result<std::string> SignHS256(const json& claims, std::string_view key) {
  if (!claims.is_object()) return util::Error("claims must be an object");
  return Sign("HS256", R"({"alg":"HS256","typ":"JWT"})", marshalJSON(claims), key);
}

util::Result<json> Parse(std::string_view token, std::string_view key, double now) {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return util::Error("token contains an invalid number of segments");
  }
  std::string_view headSeg = token.substr(0, dot1);
  std::string_view claimSeg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigSeg = token.substr(dot2 + 1);

  auto header = decodeSegment(headSeg);
  if (!header) return header.error();
  auto claims = decodeSegment(claimSeg);
  if (!claims) return claims.error();

  auto alg = header->find("alg");
  const EVP_MD* md = nullptr;
  if (alg != header->end() && alg->is_string()) md = hmacMethod(alg->get_ref<const std::string&>());
  if (!md) return util::Error("意外的签名方法: " + vText(alg == header->end() ? nullptr : &*alg));

  auto sig = unbase64url(sigSeg);
  if (!sig) return sig.error();
  // The HMAC runs over the text as received, not over re-encoded JSON, whose spacing or key order
  // could differ.
  std::string want = hmac(md, key, token.substr(0, dot2));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but it reads want.size() bytes of
  // both, so the lengths must be compared first.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return util::Error("signature is invalid");
  }
  // Checked after the signature, so an expiry error is given only for a token whose signature
  // matches this key.
  if (auto e = timeClaim(*claims, "exp", now, true)) return e;
  if (auto e = timeClaim(*claims, "nbf", now, false)) return e;
  if (auto e = timeClaim(*claims, "iat", now, false)) return e;
  return std::move(*claims);
}

}  // namespace httpsvr::jwt
