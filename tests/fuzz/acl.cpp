// The ACL rule file and its search. The input is a rule file, a NUL byte, then queries of five
// NUL-separated fields each: action, client identifier, user name, address, topic.
//
// Properties: the file either loads into well-formed rules or fails with the line that is
// wrong; no field of a rule holds white space; every query is answered; a name that a rule
// covers for publishing is covered as a filter too; a valid name or filter covers itself; an
// identifier or user name with "+" or "#" never gains anything through "%c" or "%u".
#include "plugin/auth/auth.h"
#include "plugin/auth/authfile/acl.h"
#include "tests/fuzz/checks.h"
#include "tests/fuzz/input.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzzcheck {

namespace {

// The rule file lives in a temporary file of this process (the parser reads a path).
class ruleFile {
 public:
  ruleFile() {
    char tmpl[] = "/dev/shm/tarq-fuzz-acl-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = tmpl;
  }
  ~ruleFile() { ::unlink(path_.c_str()); }
  ruleFile(const ruleFile&) = delete;
  ruleFile& operator=(const ruleFile&) = delete;

  const std::string& write(std::string_view text) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return path_;
  }

 private:
  std::string path_;
};

// ASCII blanks and the other Unicode White_Space characters in UTF-8.
bool holdsSpace(std::string_view s) {
  static constexpr std::array<std::string_view, 24> spaces = {" ",
                                                              "\t",
                                                              "\n",
                                                              "\v",
                                                              "\f",
                                                              "\r",
                                                              "\xC2\x85",
                                                              "\xC2\xA0",
                                                              "\xE1\x9A\x80",
                                                              "\xE2\x80\x80",
                                                              "\xE2\x80\x81",
                                                              "\xE2\x80\x82",
                                                              "\xE2\x80\x83",
                                                              "\xE2\x80\x84",
                                                              "\xE2\x80\x85",
                                                              "\xE2\x80\x86",
                                                              "\xE2\x80\x87",
                                                              "\xE2\x80\x88",
                                                              "\xE2\x80\x89",
                                                              "\xE2\x80\x8A",
                                                              "\xE2\x80\xA8",
                                                              "\xE2\x80\xA9",
                                                              "\xE2\x80\xAF",
                                                              "\xE2\x81\x9F"};
  for (std::string_view sp : spaces) {
    if (s.find(sp) != std::string_view::npos) return true;
  }
  return s.find("\xE3\x80\x80") != std::string_view::npos;
}

bool wellFormed(const acl::AuthInfo& r) {
  if (r.Auth != "allow" && r.Auth != "deny") return false;
  if (r.Typ != "clientid" && r.Typ != "username" && r.Typ != "ip") return false;
  if (r.PubSub != "1" && r.PubSub != "2" && r.PubSub != "3") return false;
  if (r.Val.empty() || holdsSpace(r.Val) || r.Topics.empty()) return false;
  for (const auto& t : r.Topics) {
    if (holdsSpace(t) || t.find(',') != std::string::npos) return false;
  }
  return true;
}

bool allTopicsHold(const acl::AuthInfo& r, std::string_view placeholder) {
  for (const auto& t : r.Topics) {
    if (t.find(placeholder) == std::string::npos) return false;
  }
  return true;
}

const char* query(const acl::ACLConfig& config, const std::string& action, const std::string& clientID,
                  const std::string& username, const std::string& ip, const std::string& topic) {
  acl::checkTopicAuth(config, action, ip, username, clientID, topic);

  if (acl::PublishTopicSpilt(topic) && !acl::pubTopicMatch(topic, topic)) return "a valid name does not cover itself";
  if (acl::PublishTopicSpilt(topic) && !acl::pubTopicMatch(topic, "#")) return "\"#\" does not cover a valid name";
  if (acl::SubscribeTopicSpilt(topic) && !acl::subTopicMatch(topic, topic)) {
    return "a valid filter does not cover itself";
  }
  const bool wildID = clientID.find_first_of("+#") != std::string::npos;
  const bool wildUser = username.find_first_of("+#") != std::string::npos;
  for (const auto& rule : config.Info) {
    for (const auto& des : rule->Topics) {
      if (acl::pubTopicMatch(topic, des) && !acl::subTopicMatch(topic, des)) {
        return "a name covered for publishing is not covered as a filter";
      }
    }
    if (rule->Typ == "clientid" && wildID && allTopicsHold(*rule, "%c") &&
        rule->checkWithClientID(action, clientID, topic).first) {
      return "an identifier with a wildcard matched through %c";
    }
    if (rule->Typ == "username" && wildUser && allTopicsHold(*rule, "%u") &&
        rule->checkWithUsername(action, username, topic).first) {
      return "a user name with a wildcard matched through %u";
    }
  }
  return nullptr;
}

}  // namespace

const char* AclRules(const std::uint8_t* data, std::size_t size) {
  static const ruleFile file;
  Input in(data, size);
  auto config = acl::AclConfigLoad(file.write(in.field()));
  if (!config) {
    const std::string& text = config.error().message();
    const bool named = text.size() >= 18 && text.front() == '"' && text.ends_with("\" format is error");
    return named ? nullptr : "a refused file does not name its line";
  }
  for (const auto& rule : (*config)->Info) {
    if (!rule || !wellFormed(*rule)) return "a loaded rule is malformed";
  }
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const std::string action(in.field());
    const std::string clientID(in.field());
    const std::string username(in.field());
    const std::string ip(in.field());
    const std::string topic(in.field());
    for (const std::string& a : {action, std::string(auth::SUB), std::string(auth::PUB)}) {
      if (const char* failed = query(**config, a, clientID, username, ip, topic)) return failed;
    }
  }
  return nullptr;
}

}  // namespace fuzzcheck
