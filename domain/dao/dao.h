// Row records of the four tables, as the HTTP API exchanges them. Integers are signed 32-bit.
//
// Writing: to_json gives an object with the JSON keys below (nlohmann's object keeps its keys
// sorted). Reading a request body: FromJSON takes the keys of the record, checks the JSON type
// of each, leaves a field unchanged for null, and ignores keys the record lacks.
#pragma once

#include "util/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace dao {

struct User {
  std::int32_t Id = 0;   // "id"
  std::string Username;  // "username"
  std::string Password;  // "password", left out when empty
};

struct Topic {
  std::int32_t Id = 0;      // "id"
  std::string Name;         // "name"
  std::string Username;     // "username"
  std::string Description;  // "description"
};

struct Message {
  std::int32_t Id = 0;         // "id"
  std::string Username;        // "username"
  std::string DeviceId;        // "device_id"
  std::string TopicName;       // "topic_name"
  std::string Content;         // "content"
  std::int32_t Timestamp = 0;  // "timestamp"
};

struct Project {
  std::int32_t Id = 0;       // "id"
  std::string Name;          // "name"
  std::string Username;      // "username"
  std::string Description;   // "description"
  std::string Cover;         // "cover"
  std::string Content;       // "content"
  std::int32_t Updated = 0;  // "updated"
  std::string Deployment;    // "deployment"
};

void to_json(nlohmann::json& j, const User& u);
void to_json(nlohmann::json& j, const Topic& t);
void to_json(nlohmann::json& j, const Message& m);
void to_json(nlohmann::json& j, const Project& p);

// Reads j into out. j must be an object or null (null leaves out as it is). The error names
// the first key whose value has the wrong JSON type (or an integer outside 32 bits).
util::Error FromJSON(const nlohmann::json& j, User& out);
util::Error FromJSON(const nlohmann::json& j, Topic& out);
util::Error FromJSON(const nlohmann::json& j, Message& out);
util::Error FromJSON(const nlohmann::json& j, Project& out);

}  // namespace dao
