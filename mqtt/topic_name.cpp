/*
 * Checks a topic name rule by rule and returns a literal for the first one broken, or null.
 */
#include "mqtt/topic_name.h"

#include "util/utf8.h"

namespace mqtt {

const char* TopicNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxTopicNameBytes) return "longer than 65535 bytes";
  // U+0000 is itself well-formed UTF-8, so it needs its own check.
  if (name.find('\0') != std::string_view::npos) return "contains U+0000";
  if (!util::ValidUTF8(name)) return "not well-formed UTF-8";
  if (name.find_first_of("#+") != std::string_view::npos) return "contains a wildcard ('#' or '+')";
  return nullptr;
}

}  // namespace mqtt
