// Topic names and filters as NATS subjects.
//
// Each topic level becomes one subject token. A level is kept as it is except for the bytes
// NATS gives a meaning to or cannot carry, each written "%XX" (two upper-case hex digits):
// ".", "*", ">", "%", space and every other byte up to 0x20, and 0x7F. An empty level, which
// NATS would accept but never deliver, is the token "%" alone. UTF-8 bytes pass unchanged. So
// every level has exactly one token and every token one level:
//
//   "a/b"        -> "a.b"          "a//b"  -> "a.%.b"        "/a" -> "%.a"     "a/" -> "a.%"
//   "v1.2/x y"   -> "v1%2E2.x%20y" "a*/>"  -> "a%2A.%3E"     "100%" -> "100%25"
//
// A filter's "+" level is "*"; a "#" level is ">", and since "a/#" also matches "a" a filter
// ending in "#" needs a second subject without it ("a/#" -> "a.>" and "a").
//
// Every subject starts with a prefix (the cluster's stream name and a kind token), so the
// cluster's subjects share the NATS account with nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cluster {

// The longest subject sent to NATS. A server closes a client whose protocol line passes
// max_control_line (4096 bytes by default); the line holds the subject, a reply inbox and
// sizes beside it.
inline constexpr std::size_t kMaxSubjectBytes = 3968;

// Appends the token of one topic level.
void AppendToken(std::string& out, std::string_view level);
// The level of one token; none when the token is not one AppendToken makes.
std::optional<std::string> DecodeToken(std::string_view token);

// The subject of a topic name under prefix ("" for none): prefix, ".", the tokens.
std::string TopicSubject(std::string_view prefix, std::string_view topic);
// TopicSubject(prefix, topic).size(), without making it.
std::size_t TopicSubjectLength(std::string_view prefix, std::string_view topic);
// The topic name of a subject made by TopicSubject with the same prefix; none otherwise.
std::optional<std::string> SubjectTopic(std::string_view prefix, std::string_view subject);
// The subjects a node subscribes to for a filter (one, or two for a filter ending in "#").
std::vector<std::string> FilterSubjects(std::string_view prefix, std::string_view filter);

// The key of a topic's retained message in the cluster's key-value bucket, whose keys allow only
// "-", "/", "_", "=", ".", letters and digits: letters, digits, "-", "_" and "/" stay, every
// other byte is "=XX" (two upper-case hex digits). KvKeyTopic reverses it (none for a key it
// does not make).
std::string KvKey(std::string_view topic);
std::optional<std::string> KvKeyTopic(std::string_view key);

// Whether a subject (no wildcards) matches a subscription subject ("*" one token, ">" one or
// more at the end), as a NATS server decides it.
bool SubjectMatches(std::string_view subscription, std::string_view subject);

}  // namespace cluster
