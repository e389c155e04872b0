// Declared topics: the table topic. Each name begins with its owner's user name and "/"; the
// routes make it so, these operations store what they are given.
#pragma once

#include "domain/dao/dao.h"
#include "domain/dao/store.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dao {

// The user's topics, highest identifier first, length rows after offset (negative: no bound),
// each handed to row until it answers false.
util::Error TopicsPage(std::string_view username, std::int64_t length, std::int64_t offset,
                       const std::function<bool(const Topic&)>& row);

// The number of the user's topics.
util::Result<std::int64_t> CountTopics(std::string_view username);

// Declares t (name, owner, description); the new row's identifier. duplicateName when the
// name is declared already (by anyone).
util::Result<std::int64_t> AddTopic(const Topic& t);

// Whether the user declared exactly this name.
util::Result<bool> OwnsTopic(std::string_view username, std::string_view name);

// Whether anyone declared this name.
util::Result<bool> TopicDeclared(std::string_view name);

// The first string after every string that begins with prefix, in byte order: the prefix with
// trailing 0xFF bytes dropped and its last byte raised by one. Empty when there is none (the
// prefix is empty or all 0xFF).
std::string PrefixEnd(std::string_view prefix);

// Whether the user declared a name that begins with prefix (byte for byte).
util::Result<bool> OwnsTopicWithPrefix(std::string_view username, std::string_view prefix);

// Deletes the user's messages on the topic with this identifier (the topic stays); the number
// deleted.
util::Result<std::int64_t> DeleteMessagesOfTopicID(std::string_view username, std::int64_t id);

// Deletes the user's topic with this identifier; the number deleted (0 or 1).
util::Result<std::int64_t> DeleteTopicByID(std::string_view username, std::int64_t id);

// Deletes the user's topic of this name; the number deleted (0 or 1).
util::Result<std::int64_t> DeleteTopicNamed(std::string_view username, const Value& name);

}  // namespace dao
