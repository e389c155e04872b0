/*
 * Loads an ordered list of topic access rules from a text file and answers from it whether a
 * client may publish or subscribe. Parse turns each rule line into one entry; checkTopicAuth walks
 * the entries in file order, and each tests its subject first and then its topics, level by level.
 * aclAuth shares the current list through a pointer guarded by a mutex: a check holds its own
 * reference, and Reload builds a complete new list before swapping the pointer, so a running check
 * keeps the list it began with.
 */
#include "plugin/auth/authfile/acl.h"

#include "util/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace acl {

namespace {

// Byte length of the white-space character that starts at s[i] (0 when there is none): the
// ASCII blanks and the other Unicode White_Space characters in UTF-8.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return 1;
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (left < 3) return 0;
      // The lower bound on b(2) keeps out bytes that cannot continue a UTF-8 sequence; without it,
      // E2 80 followed by an ASCII letter would count as a space.
      if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80) return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return left >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default: return 0;
  }
}

// Byte length of the white-space character that ends right before s[end] (0 when none).
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // A length is accepted only if the character starting there ends exactly at end. For U+3000 (E3
  // 80 80), n = 1 and n = 2 land on a continuation byte and give 0, and n = 3 fits. Cutting s at
  // end keeps bytes already trimmed off out of the match.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s.substr(0, end), end - n) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// Fields separated by runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Empty pieces are kept: "/a/" gives "", "a", "", and an empty string gives one empty piece. The
// result is never empty, so callers may use front() and back() without a check.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool isComment(std::string_view line) {
  return line.starts_with("#") || line.starts_with(";") || line.starts_with("//") || line.starts_with("*");
}

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again. from must not be empty; topicsMatch checks that first.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Does one of the rule's topics cover the requested topic? placeholder/value: "%c" or "%u" and
// what replaces it (empty placeholder: topics used as written).
bool topicsMatch(const AuthInfo& rule, const std::string& action, const std::string& topic,
                 std::string_view placeholder, const std::string& value) {
  // With the rule topic "dev/%c", a client identifier "#" would give "dev/#" and cover the whole
  // branch. Such a topic is passed over, while topics without the placeholder are still tried.
  const bool wildValue = value.find_first_of("+#") != std::string::npos;
  for (const auto& t : rule.Topics) {
    std::string des = t;
    if (!placeholder.empty() && des.find(placeholder) != std::string::npos) {
      // An identifier or user name must not turn into a wildcard of the rule.
      if (wildValue) continue;
      replaceAll(des, placeholder, value);
    }
    if (action == auth::PUB) {
      if (pubTopicMatch(topic, des)) return true;
    } else if (action == auth::SUB) {
      if (subTopicMatch(topic, des)) return true;
    }
  }
  return false;
}

}  // namespace

// Turns a rule that already matched into a verdict; an action other than SUB or PUB gives false.
// An allow rule grants the actions its PubSub names, and a deny rule yields the reverse: "deny"
// with "1" refuses a subscribe but answers a publish with true.
bool AuthInfo::checkAuth(const std::string& action) const {
  bool names = false;
  if (action == auth::PUB) {
    names = PubSub == "2" || PubSub == "3";
  } else if (action == auth::SUB) {
    names = PubSub == "1" || PubSub == "3";
  } else {
    return false;
  }
  return Auth == "allow" ? names : !names;
}

// first says whether the rule applies, and second is the verdict, which counts only when first is
// true. The split lets checkTopicAuth go on to the next rule instead of taking a mismatch for a
// refusal.
std::pair<bool, bool> AuthInfo::checkWithClientID(const std::string& action, const std::string& clientID,
                                                  const std::string& topic) const {
  if (Val != "*" && Val != clientID) return {false, false};
  if (!topicsMatch(*this, action, topic, "%c", clientID)) return {false, false};
  return {true, checkAuth(action)};
}

std::pair<bool, bool> AuthInfo::checkWithUsername(const std::string& action, const std::string& username,
                                                  const std::string& topic) const {
  if (Val != "*" && Val != username) return {false, false};
  if (!topicsMatch(*this, action, topic, "%u", username)) return {false, false};
  return {true, checkAuth(action)};
}

std::pair<bool, bool> AuthInfo::checkWithIP(const std::string& action, const std::string& ip,
                                            const std::string& topic) const {
  if (Val != "*" && Val != ip) return {false, false};
  if (!topicsMatch(*this, action, topic, {}, {})) return {false, false};
  return {true, checkAuth(action)};
}

// Appends to Info and stops at the first malformed line, leaving the rules read so far in place.
// AclConfigLoad therefore parses into a new object and drops it on an error.
util::Error ACLConfig::Parse() {
  auto data = util::ReadFile(File);
  if (!data) return data.error();
  std::string_view rest = *data;
  for (bool more = true; more;) {
    std::string_view line;
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      line = rest;
      more = false;
    } else {
      line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
    }
    line = trim(line);
    if (isComment(line)) continue;
    if (line.empty()) break;  // a blank line ends the rule list

    auto f = fields(line);
    // A valid line is, for example, "allow clientid * 3 a/#,b". White space inside the topic list
    // would make a sixth field and have the line refused.
    bool ok = f.size() == 5 && (f[0] == "allow" || f[0] == "deny") &&
              (f[1] == "clientid" || f[1] == "username" || f[1] == "ip") && (f[3] == "1" || f[3] == "2" || f[3] == "3");
    if (!ok) return util::Error("\"" + std::string(line) + "\" format is error");
    auto rule = std::make_shared<AuthInfo>();
    rule->Auth = f[0];
    rule->Typ = f[1];
    rule->Val = f[2];
    rule->PubSub = f[3];
    rule->Topics = split(f[4], ',');
    Info.push_back(std::move(rule));
  }
  return {};
}

util::Result<std::shared_ptr<ACLConfig>> AclConfigLoad(const std::string& file) {
  auto config = std::make_shared<ACLConfig>();
  config->File = file;
  config->Info.reserve(4);
  if (auto err = config->Parse()) return err;
  return config;
}

// The first rule whose subject and topic both match decides, so narrow rules must stand before
// broad ones in the file. Without a match the answer is false, so an empty list refuses
// everything.
bool checkTopicAuth(const ACLConfig& config, const std::string& action, const std::string& ip,
                    const std::string& username, const std::string& clientID, const std::string& topic) {
  for (const auto& rule : config.Info) {
    std::pair<bool, bool> r{false, false};
    if (rule->Typ == "clientid") {
      r = rule->checkWithClientID(action, clientID, topic);
    } else if (rule->Typ == "username") {
      r = rule->checkWithUsername(action, username, topic);
    } else if (rule->Typ == "ip") {
      r = rule->checkWithIP(action, ip, topic);
    }
    if (r.first) return r.second;
  }
  return false;
}

// Fails if "#" is not the last character, or if a middle level is empty or mixes "+" with other
// text. An empty first or last level becomes "/", so a leading slash counts as a level: "/a/b"
// gives "/", "a", "b".
util::Result<std::vector<std::string>> SubscribeTopicSpilt(const std::string& topic) {
  std::size_t hash = topic.find('#');
  if (hash != std::string::npos && hash != topic.size() - 1) return util::Error("Topic format error with index of #");
  auto levels = split(topic, '/');
  for (std::size_t i = 1; i + 1 < levels.size(); ++i) {
    if (levels[i].empty()) return util::Error("Topic format error with index of //");
    if (levels[i].find('+') != std::string::npos && levels[i] != "+")
      return util::Error("Topic format error with index of +");
  }
  if (levels.front().empty()) levels.front() = "/";
  if (levels.back().empty()) levels.back() = "/";
  return levels;
}

// Empty outer levels are marked with "/" just as in SubscribeTopicSpilt; pubTopicMatch compares
// the two results level by level, so both functions must keep the same convention.
util::Result<std::vector<std::string>> PublishTopicSpilt(const std::string& topic) {
  if (topic.find_first_of("+#") != std::string::npos)
    return util::Error("PublishBridge Topic format error with + and #");
  auto levels = split(topic, '/');
  for (std::size_t i = 1; i + 1 < levels.size(); ++i) {
    if (levels[i].empty()) return util::Error("Topic format error with index of //");
  }
  if (levels.front().empty()) levels.front() = "/";
  if (levels.back().empty()) levels.back() = "/";
  return levels;
}

// A topic that fails its split matches nothing. For the rule "a/+/#" and the topic "a/b/c/d", "a"
// is equal, "+" accepts "b", and "#" returns true at the third level without looking further.
bool pubTopicMatch(const std::string& pub, const std::string& des) {
  auto rule = SubscribeTopicSpilt(des);
  auto name = PublishTopicSpilt(pub);
  if (!rule || !name) return false;
  for (std::size_t i = 0; i < rule->size(); ++i) {
    if (i >= name->size()) return false;
    const auto& r = (*rule)[i];
    if (r == "#") return true;
    if (r == "+") continue;
    if (r != (*name)[i]) return false;
  }
  return true;
}

bool subTopicMatch(const std::string& pub, const std::string& des) {
  auto rule = SubscribeTopicSpilt(des);
  auto filter = SubscribeTopicSpilt(pub);
  if (!rule || !filter) return false;
  for (std::size_t i = 0; i < rule->size(); ++i) {
    if (i >= filter->size()) return false;
    const auto& r = (*rule)[i];
    const auto& f = (*filter)[i];
    if (r == "#") return true;
    if (r == "+" || f == "+") continue;
    if (r != f) return false;
  }
  return true;
}

bool aclAuth::CheckConnect(const std::string&, const std::string&, const std::string&) { return true; }

bool aclAuth::CheckACL(const std::string& action, const std::string& clientID, const std::string& username,
                       const std::string& ip, const std::string& topic) {
  return checkTopicAuth(*rules(), action, ip, username, clientID, topic);
}

std::shared_ptr<const ACLConfig> aclAuth::rules() const {
  std::lock_guard lk(mu_);
  return config_;
}

std::string aclAuth::ReloadFile() const { return rules()->File; }

util::Error aclAuth::Reload() {
  // ReloadFile() takes mu_ itself, through rules(), so it runs before the lock below. Loading
  // outside the lock also keeps checks from waiting on the file, and an error returns before
  // config_ is touched.
  auto fresh = AclConfigLoad(ReloadFile());
  if (!fresh) return fresh.error();
  std::lock_guard lk(mu_);
  config_ = std::move(*fresh);
  return {};
}

}  // namespace acl
