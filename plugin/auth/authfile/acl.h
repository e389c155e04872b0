// The ACL file provider: access rules read once from a text file, the first matching rule in
// file order decides, and no matching rule means "refused". Connections are never restricted.
//
// A rule line has five fields separated by white space:
//   allow|deny  clientid|username|ip  <value or *>  1|2|3  <topic>[,<topic>...]
// 1 names subscribe, 2 publish, 3 both. "%c" in a clientid rule's topics stands for the client
// identifier, "%u" in a username rule's topics for the user name. Lines starting with "#", ";",
// "//" or "*" are comments; a blank line ends the list.
#pragma once

#include "plugin/auth/auth.h"
#include "util/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace acl {

// One rule.
struct AuthInfo {
  std::string Auth;    // "allow" or "deny"
  std::string Typ;     // "clientid", "username" or "ip"
  std::string Val;     // the identifier, user name or address; "*" for every client
  std::string PubSub;  // "1" subscribe, "2" publish, "3" both
  std::vector<std::string> Topics;

  // Each answers {matched, verdict}: whether the rule concerns this client and one of its
  // topics covers the requested topic, and if so the rule's verdict for the action.
  std::pair<bool, bool> checkWithClientID(const std::string& action, const std::string& clientID,
                                          const std::string& topic) const;
  std::pair<bool, bool> checkWithUsername(const std::string& action, const std::string& username,
                                          const std::string& topic) const;
  std::pair<bool, bool> checkWithIP(const std::string& action, const std::string& ip, const std::string& topic) const;

  // The verdict of a matching rule for an action.
  bool checkAuth(const std::string& action) const;
};

// The loaded rule file.
struct ACLConfig {
  std::string File;
  std::vector<std::shared_ptr<AuthInfo>> Info;

  // Reads File and appends its rules. Fails with the error of opening or reading the file, or
  // with "\"<line>\" format is error" for the first malformed line.
  util::Error Parse();
};

util::Result<std::shared_ptr<ACLConfig>> AclConfigLoad(const std::string& file);

// The rule search: the first rule that concerns the client and covers the topic decides;
// without one the answer is false.
bool checkTopicAuth(const ACLConfig& config, const std::string& action, const std::string& ip,
                    const std::string& username, const std::string& clientID, const std::string& topic);

// Split a topic filter (SubscribeTopicSpilt) or a topic name (PublishTopicSpilt) into levels;
// an empty first or last level becomes "/".
util::Result<std::vector<std::string>> SubscribeTopicSpilt(const std::string& topic);
util::Result<std::vector<std::string>> PublishTopicSpilt(const std::string& topic);

// Does the rule topic des cover the topic name (pubTopicMatch) or the filter (subTopicMatch)
// pub? Both are prefix matches on levels; malformed topics never match.
bool pubTopicMatch(const std::string& pub, const std::string& des);
bool subTopicMatch(const std::string& pub, const std::string& des);

class aclAuth final : public auth::Auth {
 public:
  explicit aclAuth(std::shared_ptr<ACLConfig> config) : config_(std::move(config)) {}

  bool CheckConnect(const std::string& clientID, const std::string& username, const std::string& password) override;
  bool CheckACL(const std::string& action, const std::string& clientID, const std::string& username,
                const std::string& ip, const std::string& topic) override;
  // Parses the rule file again; the new rules replace the old ones only when the whole file is
  // valid.
  util::Error Reload() override;
  std::string ReloadFile() const override;
  // The rules in force.
  std::shared_ptr<const ACLConfig> rules() const;

 private:
  mutable std::mutex mu_;  // guards the pointer; the rules themselves never change
  std::shared_ptr<const ACLConfig> config_;
};

}  // namespace acl
