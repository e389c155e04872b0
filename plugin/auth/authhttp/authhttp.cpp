/*
 * Answers connect and topic checks by asking an HTTP service, with a cache of successes in front
 * of it. Each check takes one snapshot of the shared state (settings, client and cache together),
 * looks for a remembered success that fits, and otherwise sends a request and stores a yes.
 * Refusals and failed exchanges are not stored, so the same question goes out again next time.
 * Reload builds a complete new state before it swaps the pointer, so a running check finishes on
 * the state it began with.
 */
#include "plugin/auth/authhttp/authhttp.h"

#include "logger/logger.h"
#include "util/file.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace authhttp {

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("authhttp");
  return l;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class D>
std::chrono::steady_clock::duration seconds(D s) {
  // Goes through a floating-point duration so that a fractional setting such as 0.5 becomes half a
  // second instead of being cut to 0.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Null has no case of its own and would come out as "string"; parseConfig deals with null before
// it asks for a type name.
std::string jsonType(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

}  // namespace

// Starts from the defaults and overwrites what the text names. Keys are visited in file order, so
// of "ACL" and "acl" in one file the later one wins.
util::Result<Config> parseConfig(const std::string& text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return util::Error(e.what());
  }
  Config c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return util::Error("cannot unmarshal " + jsonType(doc) + " into the settings object");
  for (const auto& [key, value] : doc.items()) {
    const std::string k = lower(key);
    std::string* textField = k == "auth" ? &c.AuthURL : k == "acl" ? &c.ACLURL : k == "super" ? &c.SuperURL : nullptr;
    double* numberField = k == "cacheseconds"     ? &c.cacheSeconds
                          : k == "cleanupseconds" ? &c.cleanupSeconds
                          : k == "timeoutseconds" ? &c.timeoutSeconds
                                                  : nullptr;
    // A null value keeps the default, and it does so before the type checks that would otherwise
    // refuse it.
    if (value.is_null()) continue;
    if (textField) {
      if (!value.is_string())
        return util::Error("cannot unmarshal " + jsonType(value) + " into field " + key + " of type string");
      *textField = value.get<std::string>();
    } else if (numberField) {
      // The type test must come first, because get<double>() throws on a value that is not a
      // number. Zero is refused too: a clean-up interval of 0 would keep the cleaner thread
      // spinning.
      if (!value.is_number() || value.get<double>() <= 0)
        return util::Error("field " + key + " must be a positive number of seconds");
      *numberField = value.get<double>();
    }
  }
  return c;
}

std::string passwordDigest(const std::string& password) {
  // Drawn once, on the first call, and then kept, so digests can be compared with each other only
  // within one process run.
  static const std::array<unsigned char, 16> salt = [] {
    std::array<unsigned char, 16> s{};
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
      // Without the random source the digest is still one-way, only not salted per process.
      s.fill(0);
    }
    return s;
  }();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // The digest is raw bytes and may contain zeros, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(md), len);
}

// --- Cache -----------------------------------------------------------------------------------

Cache::Cache(Clock::duration ttl, Clock::duration cleanupInterval) : ttl_(ttl) {
  // Started in the constructor body, when the mutex, the condition variable and the flag it uses
  // already exist.
  cleaner_ = std::thread([this, cleanupInterval] {
    std::unique_lock lk(stopMu_);
    // wait_for gives false when the interval has passed, which means another sweep, and true once
    // stop_ is set, which ends the thread.
    while (!stopCv_.wait_for(lk, cleanupInterval, [this] { return stop_; })) {
      // The stop lock is released during the sweep so that the destructor can set the flag
      // meanwhile. The predicate is tested again before the next sleep, so a stop set during a
      // sweep is not missed.
      lk.unlock();
      deleteExpired();
      lk.lock();
    }
  });
}

Cache::~Cache() {
  {
    std::lock_guard lk(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // The thread uses this object's members, so it must have ended before they are destroyed.
  cleaner_.join();
}

std::optional<authCache> Cache::Get(const std::string& username) const {
  std::shared_lock lk(mu_);
  auto it = items_.find(username);
  // An expired entry counts as absent but stays in the map, since the shared lock held here does
  // not permit erasing.
  if (it == items_.end() || Clock::now() >= it->second.expires) return std::nullopt;
  return it->second.value;
}

// There is one entry per user name: a new success of either kind replaces the previous one and
// starts a full lifetime.
void Cache::Set(const std::string& username, authCache entry) {
  std::unique_lock lk(mu_);
  items_[username] = Item{std::move(entry), Clock::now() + ttl_};
}

std::size_t Cache::Size() const {
  std::shared_lock lk(mu_);
  return items_.size();
}

void Cache::deleteExpired() {
  const auto now = Clock::now();
  std::unique_lock lk(mu_);
  std::erase_if(items_, [&](const auto& kv) { return now >= kv.second.expires; });
}

// --- authHTTP --------------------------------------------------------------------------------

authHTTP::state::state(Config c)
    : config(std::move(c)),
      client(std::chrono::duration_cast<std::chrono::milliseconds>(seconds(config.timeoutSeconds))),
      cache(seconds(config.cacheSeconds), seconds(config.cleanupSeconds)) {}

authHTTP::authHTTP(Config config, std::string file)
    : file_(std::move(file)), state_(std::make_shared<state>(std::move(config))) {}

// The caller's copy of the pointer keeps the state alive even if Reload swaps it out in the middle
// of a request.
std::shared_ptr<authHTTP::state> authHTTP::current() const {
  std::lock_guard lk(mu_);
  return state_;
}

util::Error authHTTP::Reload() {
  auto text = util::ReadFile(file_);
  if (!text) return text.error();
  auto config = parseConfig(*text);
  if (!config) return config.error();
  // Built before the lock is taken, so checks are not held up while the new cache starts its
  // thread.
  auto fresh = std::make_shared<state>(std::move(*config));
  std::lock_guard lk(mu_);
  // After the swap fresh holds the old state. It was declared before lk and is therefore destroyed
  // after the unlock, so joining the old cleaner thread does not happen under mu_.
  state_.swap(fresh);
  return {};  // the old state goes with its last check
}

bool authHTTP::CheckConnect(const std::string& clientID, const std::string& username, const std::string& password) {
  const std::shared_ptr<state> s = current();
  if (auto hit = s->cache.Get(username)) {
    const std::string digest = passwordDigest(password);
    // Sizes are compared first because CRYPTO_memcmp reads the same length from both sides. An
    // entry left by a topic check fails already on its action.
    if (hit->action == "connect" && hit->username == username && hit->password.size() == digest.size() &&
        CRYPTO_memcmp(hit->password.data(), digest.data(), digest.size()) == 0)
      return true;
  }
  Values form;
  form["username"].push_back(username);
  form["clientid"].push_back(clientID);
  form["password"].push_back(password);

  auto url = parseURL(s->config.AuthURL);
  if (!url) {
    log().Error("NewRequest 错误: ", {logger::Err(url.error())});
    return false;
  }
  auto status = s->client.Do("POST", *url, "application/x-www-form-urlencoded", Encode(form));
  if (!status) {
    log().Error("request super: ", {logger::Err(status.error())});
    return false;
  }
  if (*status != 200) return false;
  s->cache.Set(username, authCache{"connect", username, clientID, passwordDigest(password), ""});
  return true;
}

bool authHTTP::CheckACL(const std::string& action, const std::string&, const std::string& username, const std::string&,
                        const std::string& topic) {
  const std::shared_ptr<state> s = current();
  if (auto hit = s->cache.Get(username)) {
    // Only the very same topic and action hit; a user who alternates between two topics causes a
    // request each time.
    if (hit->topic == topic && hit->action == action) return true;
  }
  auto url = parseURL(s->config.ACLURL);
  if (!url) {
    log().Error("NewRequest错误: ", {logger::Err(url.error())});
    return false;
  }
  // The URL's own parameters stay; the new ones are added after existing values of the same
  // key, and everything is encoded again with the keys sorted.
  Values query = ParseQuery(url->rawQuery);
  query["username"].push_back(username);
  query["topic"].push_back(topic);
  query["access"].push_back(action);
  url->rawQuery = Encode(query);

  auto status = s->client.Do("GET", *url, "", "");
  if (!status) {
    log().Error("请求acl错误: ", {logger::Err(status.error())});
    return false;
  }
  if (*status != 200) return false;
  s->cache.Set(username, authCache{action, username, "", "", topic});
  return true;
}

util::Result<std::shared_ptr<authHTTP>> Load(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return text.error();
  auto config = parseConfig(*text);
  if (!config) return config.error();
  // The path goes along so that a later Reload reads the same file.
  return std::make_shared<authHTTP>(std::move(*config), path);
}

// The dereferences below rely on Fatal not returning.
std::shared_ptr<auth::Auth> Init() {
  auto text = util::ReadFile(configFile);
  if (!text) log().Fatal("读取配置文件错误: ", {logger::Err(text.error())});
  auto config = parseConfig(*text);
  if (!config) log().Fatal("拆箱配置文件错误: ", {logger::Err(config.error())});
  return std::make_shared<authHTTP>(std::move(*config));
}

}  // namespace authhttp
