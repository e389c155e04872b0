// Records of the HTTP API that are not table rows: the answer envelope and the caller's
// identity.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace dto {

// The envelope of every API answer, written with its keys in this order: "code", "msg",
// "data" (see httpsvr's writer).
struct RespData {
  std::int32_t Code = 0;
  std::string Msg;
  nlohmann::json Data;  // null unless set
};

// Who is calling: the login's answer (with Token) and the request value "userInfo" stored by
// the token check (Token empty).
struct UserInfoDTO {
  std::int32_t Id = 0;   // "id"
  std::string Username;  // "username"
  std::string Token;     // "token", left out when empty
};

void to_json(nlohmann::json& j, const UserInfoDTO& u);

}  // namespace dto
