// JSON Web Tokens (RFC 7519) in compact form, signed with HMAC (HS256, HS384, HS512).
#pragma once

#include "util/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace httpsvr::jwt {

// Kinds of failure that callers tell apart.
enum class Errc { expired = 1 };
const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace httpsvr::jwt

template <>
struct std::is_error_code_enum<httpsvr::jwt::Errc> : std::true_type {};

namespace httpsvr::jwt {

std::string base64url(std::string_view bytes);                 // without padding
util::Result<std::string> unbase64url(std::string_view text);  // with or without padding

// header.claims.signature with the header {"alg":"HS256","typ":"JWT"}. headerJSON and
// claimsJSON are the exact JSON texts to encode.
std::string Sign(std::string_view alg, std::string_view headerJSON, std::string_view claimsJSON, std::string_view key);

// A token signed with HS256 over the given claims (written with sorted keys).
util::Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key);

// Verifies a token and returns its claims (a JSON object). The header's "alg" must name an
// HMAC method; any other method fails with "意外的签名方法: <alg>". The time claims "exp",
// "nbf" and "iat", where present, are checked against now (seconds since the Unix epoch); a
// token past its "exp" fails with the kind Errc::expired.
util::Result<nlohmann::json> Parse(std::string_view token, std::string_view key, double now);

}  // namespace httpsvr::jwt
