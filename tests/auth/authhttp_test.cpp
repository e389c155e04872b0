/*
 * Tests the provider that asks an HTTP service whether a client may connect or use a topic. The
 * form encoding, URL parsing and configuration decoding are checked directly; the other tests
 * mostly run the provider against a local HttpServer whose replies come from a lambda. That server
 * records what it receives, so the number of requests shows whether an answer came from the
 * service or from the cache. The server has to be started first, because settings builds the
 * provider's URLs from it. Tests of failures also open a LogCapture before the checks, since these
 * return only a bool and the reason is found in the log.
 */
#include "plugin/auth/authhttp/authhttp.h"
#include "plugin/auth/authhttp/url.h"
#include "tests/auth/http_server.h"
#include "tests/auth/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using plugintest::HttpServer;
using plugintest::LogCapture;
using plugintest::Reply;
using plugintest::SeenRequest;

// The extra query goes on the topic URL only. Lifetimes and time-out keep their defaults unless a
// test changes the returned copy before building the provider.
authhttp::Config settings(const HttpServer& s, const std::string& aclQuery = "") {
  authhttp::Config c;
  c.AuthURL = s.url("/auth");
  c.ACLURL = s.url("/acl" + aclQuery);
  return c;
}

TEST(AuthHttpForm, EncodingAndQueryMerge) {
  // A space becomes "+", and "é" becomes two escapes because each of its UTF-8 bytes is encoded
  // separately. The characters "~-_." stay as they are.
  EXPECT_EQ(authhttp::QueryEscape("u v&p=q/é~-_."), "u+v%26p%3Dq%2F%C3%A9~-_.");
  struct Case {
    std::string query;
    std::string want;
  };
  // Keys come out sorted, while the values of one key keep the order in which they were added.
  // "a+b%21" is decoded to "a b!" and encoded again to the same text, a key without "=" gets an
  // empty value, and a pair containing ";" is dropped.
  const std::vector<Case> cases = {
      {"", "access=2&topic=a%2Fb&username=u"},
      {"x=1", "access=2&topic=a%2Fb&username=u&x=1"},
      {"username=z&b=a+b%21", "access=2&b=a+b%21&topic=a%2Fb&username=z&username=u"},
      {"bad=%zz&k", "access=2&k=&topic=a%2Fb&username=u"},  // undecodable pairs are dropped
      {"a;b=1&c=2", "access=2&c=2&topic=a%2Fb&username=u"},
  };
  for (const auto& c : cases) {
    auto v = authhttp::ParseQuery(c.query);
    // Appending keeps a value already in the configured query: with "username=z" there, the result
    // carries "username=z" first and then "username=u".
    v["username"].push_back("u");
    v["topic"].push_back("a/b");
    v["access"].push_back("2");
    EXPECT_EQ(authhttp::Encode(v), c.want) << c.query;
  }
}

// The brackets of an IPv6 host are removed, a ":" with nothing after it counts as no port, and a
// missing path becomes "/". Failing cases leave host, port and target empty because only the
// message is compared.
TEST(AuthHttpURL, Parts) {
  struct Case {
    std::string raw;
    std::string error;  // empty: parses
    std::string host, port, target;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/auth?x=1", "", "127.0.0.1", "8080", "/auth?x=1"},
      {"https://[::1]/acl", "", "::1", "", "/acl"},
      {"http://h:/p", "", "h", "", "/p"},
      {"http://h", "", "h", "", "/"},
      // Text after the ":" that is no port must not become the request target.
      {"http://h:)9999/", "parse \"http://h:)9999/\": invalid port \":)9999\" after host"},
      {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
      {"http://h/\x7f", "parse \"http://h/\x7f\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = authhttp::parseURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(u) << c.raw;
      EXPECT_EQ(u.error().message(), c.error) << c.raw;
      continue;
    }
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
    EXPECT_EQ(u->target(), c.target) << c.raw;
  }
}

TEST(AuthHttpConfig, Decoding) {
  // Key names match in any letter case and unknown keys are ignored. Settings that are absent keep
  // the defaults checked below.
  auto c = authhttp::parseConfig(R"({"Auth":"http://h/a","ACL":"http://h/b","other":5})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AuthURL, "http://h/a");
  EXPECT_EQ(c->ACLURL, "http://h/b");
  EXPECT_EQ(c->SuperURL, "");
  EXPECT_EQ(c->cacheSeconds, 300);
  EXPECT_EQ(c->cleanupSeconds, 600);
  EXPECT_EQ(c->timeoutSeconds, 10);

  // The durations are fractional seconds, so half a second is a valid lifetime.
  auto t = authhttp::parseConfig(R"({"super":"http://h/s","cacheSeconds":0.5,"CLEANUPSECONDS":2})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->SuperURL, "http://h/s");
  EXPECT_EQ(t->cacheSeconds, 0.5);
  EXPECT_EQ(t->cleanupSeconds, 2);

  // A wrong value type, a top level that is no object and cut-off text each fail the decoding; a
  // number in quotes is not converted.
  for (const char* bad : {R"({"auth":5})", R"({"acl":["x"]})", "[1]", "{", R"({"cacheSeconds":"5"})"}) {
    EXPECT_FALSE(authhttp::parseConfig(bad).ok()) << bad;
  }
  // the example shipped beside the provider
  const auto root = std::filesystem::path(TARQ_SOURCE_DIR);
  auto shipped = authhttp::Load((root / "plugin/auth/authhttp/http.json").string());
  ASSERT_TRUE(shipped.ok()) << shipped.error().message();
  // Ties the test to the example file: changing its topic address or time-out means changing these
  // lines too.
  EXPECT_EQ((*shipped)->config().ACLURL, "http://127.0.0.1:8090/mqtt/acl");
  EXPECT_EQ((*shipped)->config().timeoutSeconds, 10);

  auto missing = authhttp::Load("/nonexistent-dir/http.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open /nonexistent-dir/http.json: no such file or directory");
}

// The fields are sorted by name and escaped, so "p&q" travels as "p%26q" and cannot be taken for a
// further field. The content length counts the escaped body, not the original values.
TEST(AuthHttp, ConnectRequestIsTheSortedFormPost) {
  HttpServer server([](const SeenRequest&) { return Reply{200}; });
  authhttp::authHTTP a(settings(server));
  EXPECT_TRUE(a.CheckConnect("c", "u v", "p&q"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/auth");
  EXPECT_EQ(reqs[0].body, "clientid=c&password=p%26q&username=u+v");
  EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].contentLength, std::to_string(reqs[0].body.size()));
}

// Only the action, topic and user name are sent; the client identifier and address are not. The
// configured "x=1" is sorted in with the other keys. The second check differs from the first in
// action and topic, so the cache cannot answer it and two requests arrive.
TEST(AuthHttp, TopicRequestIsAGetWithTheMergedQuery) {
  HttpServer server([](const SeenRequest&) { return Reply{200}; });
  authhttp::authHTTP a(settings(server, "?x=1"));
  EXPECT_TRUE(a.CheckACL("2", "client", "u", "10.1.1.1", "a/b"));
  EXPECT_TRUE(a.CheckACL("1", "client", "u", "10.1.1.1", "s/#"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/acl?access=2&topic=a%2Fb&username=u&x=1");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].hasContentLength);
  EXPECT_EQ(reqs[1].target, "/acl?access=1&topic=s%2F%23&username=u&x=1");
}

// Other success codes such as 201 and 204 refuse as well. A new server and provider for each
// status keep a remembered yes from reaching the next round.
TEST(AuthHttp, OnlyStatus200MeansYes) {
  for (int status : {200, 201, 204, 302, 401, 403, 404, 500}) {
    HttpServer server([status](const SeenRequest&) { return Reply{status}; });
    authhttp::authHTTP a(settings(server));
    EXPECT_EQ(a.CheckConnect("c", "u", "p"), status == 200) << status;
    EXPECT_EQ(a.CheckACL("1", "c", "v", "ip", "t"), status == 200) << status;
  }
}

TEST(AuthHttp, UnreachableAndUnusableServiceRefuses) {
  LogCapture logs;
  int port = 0;
  {
    HttpServer gone([](const SeenRequest&) { return Reply{200}; });
    // Cuts the port number out of the URL by skipping the fixed text in front of it.
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  authhttp::Config c;
  c.AuthURL = "http://127.0.0.1:" + std::to_string(port) + "/auth";
  c.ACLURL = "http://127.0.0.1:" + std::to_string(port) + "/acl";
  authhttp::authHTTP a(c);
  EXPECT_FALSE(a.CheckConnect("c", "u", "p"));
  EXPECT_FALSE(a.CheckACL("2", "c", "u", "ip", "t"));
  auto super = logs.with("request super: ");
  ASSERT_EQ(super.size(), 1u);
  EXPECT_EQ(super[0]["logger"], "authhttp");
  EXPECT_EQ(super[0]["level"], "error");
  EXPECT_NE(super[0]["error"].get<std::string>().find("/auth"), std::string::npos);
  EXPECT_EQ(logs.with("请求acl错误: ").size(), 1u);

  // These URLs cannot be parsed, so the checks fail while the request is being built. That is
  // logged under other messages than a failure to send; the two differ by a space, and each must
  // appear once.
  authhttp::Config bad;
  bad.AuthURL = "http://bad host:x/";
  bad.ACLURL = "http://[::1/";
  authhttp::authHTTP b(bad);
  EXPECT_FALSE(b.CheckConnect("c", "u", "p"));
  EXPECT_FALSE(b.CheckACL("2", "c", "u", "ip", "t"));
  EXPECT_EQ(logs.with("NewRequest 错误: ").size(), 1u);
  EXPECT_EQ(logs.with("NewRequest错误: ").size(), 1u);

  authhttp::Config empty;  // no URLs at all: the request cannot be sent
  authhttp::authHTTP e(empty);
  EXPECT_FALSE(e.CheckConnect("c", "u", "p"));
  // The capture spans the whole test, so the count of two includes the entry from the unreachable
  // service above.
  EXPECT_EQ(logs.with("request super: ").size(), 2u);
}

// The reply is due after 1.5 s but the limit is 0.3 s. Since it would be a 200, a provider that
// waited for it would wrongly pass the check. The log entry must name the time-out as the cause.
TEST(AuthHttp, SlowServiceTimesOut) {
  LogCapture logs;
  HttpServer server([](const SeenRequest&) { return Reply{200, 1500ms}; });
  authhttp::Config c = settings(server);
  c.timeoutSeconds = 0.3;
  authhttp::authHTTP a(c);
  // The service would say yes, but only after the time-out.
  EXPECT_FALSE(a.CheckConnect("c", "u", "p"));
  auto entries = logs.with("request super: ");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0]["error"].get<std::string>().find("Timeout"), std::string::npos);
}

TEST(AuthHttp, ConnectCache) {
  HttpServer server(
      [](const SeenRequest& r) { return Reply{r.body.find("password=bad") == std::string::npos ? 200 : 403}; });
  authhttp::Config c = settings(server);
  c.cacheSeconds = 0.4;
  authhttp::authHTTP a(c);

  EXPECT_TRUE(a.CheckConnect("c1", "u", "p"));
  EXPECT_TRUE(a.CheckConnect("c2", "u", "p"));  // other client identifier: from the cache
  EXPECT_EQ(server.count(), 1u);
  EXPECT_TRUE(a.CheckConnect("c1", "u", "p2"));  // other password: asked again
  EXPECT_EQ(server.count(), 2u);
  EXPECT_FALSE(a.CheckConnect("c1", "u", "bad"));
  EXPECT_FALSE(a.CheckConnect("c1", "u", "bad"));  // refusals are not remembered
  EXPECT_EQ(server.count(), 4u);

  // The remembered password is a digest, not the text.
  EXPECT_TRUE(a.CheckConnect("c1", "w", "secret"));
  // Reads the stored entry directly to check what is kept in memory for a user. The digest has a
  // fixed length of 32 and changes with a single letter of the password.
  auto entry = a.cache().Get("w");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->action, "connect");
  EXPECT_EQ(entry->password.size(), 32u);
  EXPECT_EQ(entry->password.find("secret"), std::string::npos);
  EXPECT_EQ(entry->password, authhttp::passwordDigest("secret"));
  EXPECT_NE(entry->password, authhttp::passwordDigest("secreT"));

  // Forgets the recorded requests but leaves the provider's cache alone, so a count of zero after
  // the next check proves that the cache answered.
  server.clear();
  EXPECT_TRUE(a.CheckConnect("c1", "w", "secret"));
  EXPECT_EQ(server.count(), 0u);
  std::this_thread::sleep_for(500ms);  // past the lifetime
  EXPECT_TRUE(a.CheckConnect("c1", "w", "secret"));
  EXPECT_EQ(server.count(), 1u);
}

// A new answer for a user replaces the previous one, whatever it was about. Asking for topics "a",
// "b" and "a" again therefore costs three requests: "b" has pushed out the first answer. Code that
// alternates between topics gains nothing from this cache.
TEST(AuthHttp, OneEntryPerUserName) {
  HttpServer server([](const SeenRequest&) { return Reply{200}; });
  authhttp::authHTTP a(settings(server));
  EXPECT_TRUE(a.CheckACL("2", "c", "u", "ip", "a"));
  EXPECT_TRUE(a.CheckACL("2", "c", "u", "ip", "b"));
  EXPECT_TRUE(a.CheckACL("2", "c", "u", "ip", "a"));
  EXPECT_EQ(server.count(), 3u);
  EXPECT_TRUE(a.CheckACL("2", "other", "u", "other-ip", "a"));  // client and address not compared
  EXPECT_EQ(server.count(), 3u);
  EXPECT_TRUE(a.CheckACL("1", "c", "u", "ip", "a"));  // other action
  EXPECT_EQ(server.count(), 4u);
  EXPECT_TRUE(a.CheckConnect("c", "u", ""));  // a topic entry does not answer a CONNECT
  EXPECT_EQ(server.count(), 5u);
  EXPECT_TRUE(a.CheckACL("1", "c", "u", "ip", "a"));  // ... and the CONNECT replaced it
  EXPECT_EQ(server.count(), 6u);
  EXPECT_TRUE(a.CheckACL("1", "c", "v", "ip", "a"));  // another user has an entry of its own
  EXPECT_EQ(server.count(), 7u);
}

TEST(AuthHttp, CleanupRemovesExpiredEntries) {
  // Entries live for 50 ms and the cleanup runs every 30 ms.
  authhttp::Cache cache(std::chrono::milliseconds(50), std::chrono::milliseconds(30));
  cache.Set("u", authhttp::authCache{"1", "u", "", "", "t"});
  EXPECT_TRUE(cache.Get("u"));
  EXPECT_EQ(cache.Size(), 1u);
  // The loop watches Size and does not call Get, so the entry has to vanish through the cleanup
  // alone and not through a lookup that notices its age. The deadline turns a cleanup that never
  // runs into a failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache.Size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Get("u"));
}

TEST(AuthHttp, RedirectsAreFollowedAndConnectionsReused) {
  HttpServer server([](const SeenRequest& r) {
    // Compared exactly, so that the redirected "/auth2" falls through to the 200. The topic
    // request carries a query and is therefore matched by its beginning.
    if (r.target == "/auth") return Reply{307, 0ms, "/auth2"};
    if (r.target.starts_with("/acl")) return Reply{302, 0ms, "/final"};
    return Reply{200};
  });
  authhttp::authHTTP a(settings(server));
  EXPECT_TRUE(a.CheckConnect("c", "u", "p"));
  EXPECT_TRUE(a.CheckACL("2", "c", "u", "ip", "t"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "POST");  // 307 repeats the request with its body
  EXPECT_EQ(reqs[1].target, "/auth2");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].target, "/final");
  // The four requests, two checks with one redirect each, share a single connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(AuthHttp, ConcurrentChecksDoNotWaitForEachOther) {
  // While the service holds one user's answer, other users' checks complete.
  std::mutex mu;
  // The handler uses these variables by reference. They are declared before the server so that
  // they are destroyed after it.
  std::condition_variable cv;
  bool release = false;
  HttpServer server([&](const SeenRequest& r) {
    if (r.target.find("username=slow") != std::string::npos) {
      std::unique_lock lk(mu);
      // The limit of 10 s lets the handler finish even if the test never sets release.
      cv.wait_for(lk, 10s, [&] { return release; });
    }
    return Reply{200};
  });
  authhttp::authHTTP a(settings(server));
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    EXPECT_TRUE(a.CheckACL("2", "c", "slow", "ip", "t"));
    slowDone = true;
  });
  // Waits until the slow request has reached the service. Without this the fast checks might
  // finish before it starts and prove nothing.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.count(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.CheckACL("2", "c", "fast" + std::to_string(i), "ip", "t"));
  // Still waiting at this point, so the five checks above completed while the first one was held.
  EXPECT_FALSE(slowDone.load());
  {
    // Setting the flag under the mutex keeps the handler from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  slow.join();
  EXPECT_TRUE(slowDone.load());
  // One slow request plus five fast ones.
  EXPECT_EQ(server.count(), 6u);
}

}  // namespace
