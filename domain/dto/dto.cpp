/*
 * Lets nlohmann::json convert UserInfoDTO, found by argument-dependent lookup.
 */
#include "domain/dto/dto.h"

namespace dto {

void to_json(nlohmann::json& j, const UserInfoDTO& u) {
  // Replaces whatever j held.
  j = nlohmann::json{{"id", u.Id}, {"username", u.Username}};
  if (!u.Token.empty()) j["token"] = u.Token;
}

}  // namespace dto
