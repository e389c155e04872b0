// The "authhttp" provider: connections and topic rights are asked of an outside HTTP service.
// A connection check is a form POST to the "auth" URL, a topic check a GET of the "acl" URL with
// the query parameters access, topic and username; only status 200 means yes. Each user name
// remembers its last success for a while, so repeated identical questions cost no request.
#pragma once

#include "plugin/auth/auth.h"
#include "plugin/auth/authhttp/http_client.h"
#include "util/error.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace authhttp {

inline constexpr const char* configFile = "./plugin/auth/authhttp/http.json";

// The settings file. Keys match without regard to case; others are ignored.
struct Config {
  std::string AuthURL;   // "auth"
  std::string ACLURL;    // "acl"
  std::string SuperURL;  // "super": kept, used by no check

  // Tuning, seconds (numbers); defaults when left out.
  double cacheSeconds = 300;    // "cacheSeconds": lifetime of a remembered success
  double cleanupSeconds = 600;  // "cleanupSeconds": period of the removal of expired entries
  double timeoutSeconds = 10;   // "timeoutSeconds": one whole exchange with the service
};

// Decodes the settings file's text.
util::Result<Config> parseConfig(const std::string& text);

// One remembered success. The password is kept only as a salted digest.
struct authCache {
  std::string action;  // "connect", "1" or "2"
  std::string username;
  std::string clientID;
  std::string password;  // passwordDigest() of the password; empty for topic checks
  std::string topic;
};

// SHA-256 of a random per-process salt followed by the password.
std::string passwordDigest(const std::string& password);

// User name -> last success, with expiry. Expired entries are never returned and are removed by
// a clean-up that runs every cleanupInterval on a thread of its own.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  Cache(Clock::duration ttl, Clock::duration cleanupInterval);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::optional<authCache> Get(const std::string& username) const;
  void Set(const std::string& username, authCache entry);
  std::size_t Size() const;  // entries held, expired ones included until the clean-up
  void deleteExpired();

 private:
  struct Item {
    authCache value;
    Clock::time_point expires;
  };
  Clock::duration ttl_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Item> items_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread cleaner_;
};

class authHTTP final : public auth::Auth {
 public:
  // file: the settings file Reload reads.
  explicit authHTTP(Config config, std::string file = configFile);

  bool CheckConnect(const std::string& clientID, const std::string& username, const std::string& password) override;
  bool CheckACL(const std::string& action, const std::string& clientID, const std::string& username,
                const std::string& ip, const std::string& topic) override;
  // Reads the settings file again. Valid settings replace the URLs, the time-out and the cache
  // (its remembered successes were answers of the old settings and are forgotten); a file that
  // cannot be read or decoded changes nothing.
  util::Error Reload() override;
  std::string ReloadFile() const override { return file_; }

  Config config() const { return current()->config; }
  Cache& cache() { return current()->cache; }  // the cache of the settings in force

 private:
  // Everything that goes with one reading of the settings file.
  struct state {
    explicit state(Config c);
    Config config;
    HttpClient client;
    Cache cache;
  };
  std::shared_ptr<state> current() const;

  const std::string file_;
  mutable std::mutex mu_;  // guards the pointer
  std::shared_ptr<state> state_;
};

// Reads the settings file at path and makes the provider.
util::Result<std::shared_ptr<authHTTP>> Load(const std::string& path);

// Reads ./plugin/auth/authhttp/http.json and makes the provider; a file that cannot be read or
// decoded ends the process (Fatal "读取配置文件错误: " or "拆箱配置文件错误: ").
std::shared_ptr<auth::Auth> Init();

}  // namespace authhttp
