// Token verification and signing. The input is three NUL-separated fields: a token, a signing
// key and a JSON text of claims.
//
// Properties: a token is accepted only when it is exactly the HMAC signature (HS256, HS384 or
// HS512) of its own two segments under the key, so it fails under any other key; accepted
// claims are an object; claims signed with SignHS256 verify to themselves; base64url decoding
// inverts encoding.
#include "httpsvr/jwt.h"
#include "tests/fuzz/checks.h"
#include "tests/fuzz/input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace fuzzcheck {

namespace {

using nlohmann::json;
namespace jwt = httpsvr::jwt;

constexpr double now = 1'700'000'000;

const char* checkAccepted(std::string_view token, const std::string& key, const json& claims) {
  if (!claims.is_object()) return "accepted claims are not an object";
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = token.find('.', dot1 + 1);
  auto header = jwt::unbase64url(token.substr(0, dot1));
  auto body = jwt::unbase64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!header || !body) return "an accepted token has a segment that does not decode";
  const json h = json::parse(*header, nullptr, false);
  if (!h.is_object() || !h.contains("alg") || !h["alg"].is_string()) return "an accepted token names no algorithm";
  const std::string alg = h["alg"];
  if (alg != "HS256" && alg != "HS384" && alg != "HS512") return "a token with another algorithm was accepted";
  // Padding is the only thing the decoder forgives; without it the token is the signature.
  std::string bare(token);
  bare.erase(std::remove(bare.begin(), bare.end(), '='), bare.end());
  if (jwt::Sign(alg, *header, *body, key) != bare) return "an accepted token is not the key's signature";
  if (jwt::Parse(token, key + "x", now)) return "a token was accepted under another key";
  return nullptr;
}

}  // namespace

const char* Jwt(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string_view token = in.field();
  const std::string key(in.field());
  const std::string_view claimsText = in.rest();

  auto b = jwt::unbase64url(jwt::base64url(key));
  if (!b || *b != key) return "base64url decoding does not invert encoding";

  if (auto claims = jwt::Parse(token, key, now)) {
    if (const char* failed = checkAccepted(token, key, *claims)) return failed;
  }

  const json claims = json::parse(claimsText, nullptr, false);
  if (!claims.is_object()) return nullptr;
  auto signedToken = jwt::SignHS256(claims, key);
  if (!signedToken) return "signing an object failed";
  auto back = jwt::Parse(*signedToken, key, now);
  if (back) {
    if (*back != claims) return "signed claims verify to other claims";
    return checkAccepted(*signedToken, key, *back);
  }
  // Only the time claims may refuse a fresh token.
  if (claims.contains("exp") || claims.contains("nbf") || claims.contains("iat")) return nullptr;
  return "a freshly signed token was refused";
}

}  // namespace fuzzcheck
