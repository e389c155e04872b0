// The server in this process on a free port, in a temporary working directory with its own
// database, with stub function values in place of the broker.
#include "httpsvr/jwt.h"
#include "httpsvr/router.h"
#include "domain/dao/schema.h"
#include "httpsvr/app.h"
#include "httpsvr/server.h"
#include "logger/logger.h"
#include "util/md5.h"
#include "util/sqlite.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using nlohmann::json;

// --- what the stubs saw --------------------------------------------------------------------

struct published {
  // The user name handed over with the packet; the publish tests compare it with the token's
  // owner.
  std::string user;
  mqtt::PublishPacket packet;
};

// Shared by the server's threads, which run the stubs, and the test's thread. mu guards each
// field, and cv signals changes of held and holdPublish.
struct Stubs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<published> publishes;
  std::vector<std::string> disconnects;
  bool holdPublish = false;  // PublishMessage waits while set
  int held = 0;              // calls waiting in PublishMessage
  std::vector<std::string> logLines;
};
// Built on first use, so it exists whenever a stub or the log sink first asks for it.
Stubs& stubs() {
  static Stubs s;
  return s;
}

void captureLog(std::string_view line) {
  std::lock_guard lk(stubs().mu);
  // Stored as a string of its own, because the view need not outlive the call.
  stubs().logLines.emplace_back(line);
}

// --- the server ----------------------------------------------------------------------------

fs::path workDir;
// Set once the server listens; the client helpers read it for each connection.
unsigned short port = 0;
// Owned by the environment below: made in SetUp, stopped and deleted in TearDown.
httpsvr::Server* server = nullptr;
// Given to the server and also used by the tests to sign and check tokens of their own.
constexpr const char* secret = "unit-test-secret";

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failed ASSERT leaves only this helper, not its caller, so SetUp would go on after a failing
// statement.
void exec(const std::string& sql) {
  auto db = util::OpenDB();
  ASSERT_TRUE(db);
  auto err = db->Exec(sql);
  ASSERT_FALSE(err) << err.message() << " in " << sql;
}

// Runs once around all tests, so they share one server, one database and one set of stubs. A test
// that changes any of these must allow for the others.
class ServerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tarq-http-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    workDir = tmpl;
    fs::create_directories(workDir / "data");
    fs::create_directories(workDir / "httpsvr" / "static");
    // Relative paths here and in the tests resolve against the working directory, so this has to
    // come before the first writeFile.
    ASSERT_EQ(::chdir(workDir.c_str()), 0);
    writeFile("httpsvr/static/index.html", "<html>index</html>");
    writeFile("httpsvr/static/app.js", "console.log(1)");
    // Lies at the path of an API route on purpose; the table of chains expects the file to win.
    writeFile("httpsvr/static/api/v2/messages", "shadowing file");
    writeFile("httpsvr/static/sub/file.txt", "inside");
    writeFile("outside/secret.txt", "SECRET");
    // Two links lead out of the static directory, one to a file and one to a directory. The third
    // stays inside; its target is relative to the directory that holds the link.
    fs::create_symlink(workDir / "outside" / "secret.txt", "httpsvr/static/link-out");
    fs::create_directory_symlink(workDir / "outside", "httpsvr/static/dir-out");
    fs::create_symlink("sub/file.txt", "httpsvr/static/link-in");

    {
      auto db = util::OpenDB();
      ASSERT_TRUE(db);
      ASSERT_FALSE(dao::CreateSchema(*db));
    }
    // The first account is the administrator. The last one has a name made of HTML characters, for
    // the test of escaping in answers.
    for (auto [name, pwd] :
         {std::pair{"tarq", "tarq-admin-pw"}, {"alice", "alicepw"}, {"bob", "bobpw"}, {"<b>&", "x"}}) {
      auto db = util::OpenDB();
      auto st = db->Prepare("insert into user (username, password) values (?,?)");
      ASSERT_TRUE(st);
      // Passwords are stored in the form that util::Pwd gives, not as plain text; a login with the
      // plain password must still match.
      st->Bind(1, name).Bind(2, util::Pwd(pwd));
      ASSERT_FALSE(st->Exec());
    }
    exec("insert into topic(name,username,description) values ('alice/lamp','alice',''), ('bob/door','bob','')");

    // Installed before the server is set up, so no line of it is lost.
    logger::SetSinkForTest(captureLog);

    httpsvr::HttpServer h;
    h.Secret = secret;
    // Knows two clients, "dev1" and "a/b"; false for any other identifier stands for "not
    // connected". The identifier is recorded either way, so a test can tell whether the route got
    // this far.
    h.broker.DisConnClient = [](const std::string& id) {
      std::lock_guard lk(stubs().mu);
      stubs().disconnects.push_back(id);
      return id == "dev1" || id == "a/b";
    };
    h.broker.PublishMessage = [](const std::string& user, mqtt::PublishPacket p) {
      std::unique_lock lk(stubs().mu);
      // Counted and announced before waiting, so a test can be sure that a request is inside this
      // call. The wait gives up the mutex, returns at once when nothing is held and ends after ten
      // seconds at the latest.
      ++stubs().held;
      stubs().cv.notify_all();
      stubs().cv.wait_for(lk, std::chrono::seconds(10), [] { return !stubs().holdPublish; });
      --stubs().held;
      stubs().publishes.push_back({user, std::move(p)});
    };
    h.broker.BrokerInfo = [] { return json{{"version", "test"}, {"clients", 2}}; };
    h.broker.Connections = [] { return json::array({json{{"clientID", "dev1"}}}); };
    h.Threads = 4;
    // The settings come first because setup makes the router from them. The server goes on using
    // that router after h itself is gone at the end of this method.
    h.setup();
    server = new httpsvr::Server(h.router, h.Threads);
    auto p = server->Listen("0");
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
    server->Start();
  }
  void TearDown() override {
    // server is still null when SetUp gave up early. The server stops before its directory, with
    // the database in it, is removed.
    if (server) server->Stop();
    delete server;
    server = nullptr;
    std::error_code ec;
    fs::remove_all(workDir, ec);
  }
};
// GoogleTest takes ownership of the object. Registering in an initialiser puts it in place before
// the tests start.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new ServerEnv);

// --- a plain HTTP client -------------------------------------------------------------------

struct Resp {
  int status = 0;
  std::string body;
  http::fields headers;
  // Parses without exceptions: a body that isn't JSON gives a discarded value, for which is_object
  // is false.
  json j() const { return json::parse(body, nullptr, false); }
  bool has(http::field f) const { return headers.find(f) != headers.end(); }
};

// One blocking exchange on a connection of its own. Network errors are thrown and so fail the
// calling test.
Resp request(http::verb method, const std::string& target, const std::string& body = "",
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller can also override the Host given above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Adds the Content-Length. POST and PUT get one even with an empty body, as a length of 0; a
  // plain GET gets none.
  if (!body.empty() || method == http::verb::post || method == http::verb::put) req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A HEAD answer names a length but carries no body; without this the read would wait for bytes
  // that never come.
  parser.skip(method == http::verb::head);
  http::read(sock, buf, parser);
  Resp r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  r.headers = parser.get().base();
  return r;
}

// The token comes back with "Bearer " already in front, ready to be used as the Authorization
// value.
std::string loginToken(const std::string& user, const std::string& pwd) {
  auto r = request(http::verb::post, "/api/v2/login", json{{"username", user}, {"password", pwd}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return r.j()["data"]["token"].get<std::string>();
}

// Logs in on first use and keeps the token for all later tests. It can't be an ordinary global,
// since the server isn't running yet when those are initialised.
const std::string& adminAuth() {
  static std::string t = loginToken("tarq", "tarq-admin-pw");
  return t;
}
const std::string& aliceAuth() {
  static std::string t = loginToken("alice", "alicepw");
  return t;
}

Resp api(http::verb method, const std::string& target, const std::string& auth, const std::string& body = "") {
  return request(method, target, body, {{"Authorization", auth}});
}

// Compares the parts of an API answer; what names the case in each message. data is compared by
// type too, so an empty string and null are different. The ASSERT returns before a body that isn't
// an object gets indexed.
void expectEnvelope(const Resp& r, int status, int code, const std::string& msg, const json& data,
                    const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  json j = r.j();
  ASSERT_TRUE(j.is_object()) << what << ": " << r.body;
  EXPECT_EQ(j["code"], code) << what << ": " << r.body;
  EXPECT_EQ(j["msg"], msg) << what << ": " << r.body;
  EXPECT_EQ(j["data"], data) << what << ": " << r.body;
  EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8") << what;
}

// --- chains ---------------------------------------------------------------------------------

TEST(Chains, AnswersByTable) {
  struct Case {
    http::verb method;
    std::string target;
    bool withToken;
    int status;
    std::string body;  // exact body, or "" to skip; "envelope:<code>" for an API envelope
    bool cors;
  };
  const std::string index = "<html>index</html>";
  // cors is false in each row, because this server has no allowed origins. Together the rows fix
  // the order: static files first, then the token check for paths under "/api/v2/", then the
  // routes.
  const Case cases[] = {
      {http::verb::get, "/", false, 200, index, false},
      {http::verb::get, "/app/route/deep?x=1", false, 200, index, false},
      {http::verb::get, "/favicon.ico", false, 200, index, false},
      {http::verb::post, "/anything", false, 200, index, false},
      {http::verb::get, "/app.js", false, 200, "console.log(1)", false},
      // A file under the static directory shadows the API route of the same path.
      {http::verb::get, "/api/v2/messages", false, 200, "shadowing file", false},
      // Unknown API paths: the token check answers first, then the engine's 404.
      {http::verb::get, "/api/v2/nothing", false, 401, "envelope:3", false},
      {http::verb::get, "/api/v2/nothing", true, 404, "404 page not found", false},
      {http::verb::delete_, "/api/v2/topics/", true, 404, "404 page not found", false},
      {http::verb::put, "/api/v2/users/me", true, 404, "404 page not found", false},
      // "/api" but not "/api/v2/": no token asked, no index page.
      {http::verb::get, "/apix", false, 404, "404 page not found", false},
      {http::verb::get, "/api/v1/x", false, 404, "404 page not found", false},
      // No origin is allowed by default: a preflight gets no CORS answer, only the token check's.
      {http::verb::options, "/api/v2/users", false, 401, "envelope:3", false},
      // The login route lies before the token check.
      {http::verb::post, "/api/v2/login", false, 400, "", false},
      {http::verb::get, "/api/v2/users/me", true, 200, "envelope:0", false},
  };
  for (const auto& c : cases) {
    std::string what = std::string(http::to_string(c.method)) + " " + c.target;
    Resp r = c.withToken ? api(c.method, c.target, adminAuth()) : request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    // rfind with position 0 tests for the prefix. It is nine characters long, so "envelope:3"
    // leaves "3" as the code.
    if (c.body.rfind("envelope:", 0) == 0) {
      EXPECT_EQ(r.j()["code"], std::stoi(c.body.substr(9))) << what << ": " << r.body;
    } else if (!c.body.empty() || c.status == 204 || c.status == 400) {
      // An empty expected body is normally not compared, but with status 204 or 400 it means that
      // the answer must really be empty.
      EXPECT_EQ(r.body, c.body) << what;
    }
    EXPECT_EQ(r.has(http::field::access_control_allow_origin), c.cors) << what;
  }
}

// An engine of a server with allowed origins and host names, asked without a network.
struct Asked {
  int status;
  std::map<std::string, std::string> headers;
};
// An empty host or origin leaves the header out altogether. No token is ever sent, so a 401 shows
// that the request passed the host check and went on to the token check.
Asked askGuarded(http::verb method, const std::string& host, const std::string& origin) {
  // Built once and kept for all calls; the shared pointer keeps the router alive after h is gone.
  static const std::shared_ptr<httpsvr::Engine> eng = [] {
    httpsvr::HttpServer h;
    h.Secret = secret;
    // Written with a capital letter while the tests ask in lower case, so a match shows that case
    // is ignored.
    h.AllowedOrigins = {"https://App.example"};
    h.AllowedHosts = {"broker.example", "[::1]"};
    h.setup();
    return h.router;
  }();
  httpsvr::Request req{method, "/api/v2/topics", 11};
  if (!host.empty()) req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  httpsvr::Context c(req, "127.0.0.1");
  eng->ServeHTTP(c);
  Asked a{c.StatusCode(), {}};
  for (const auto& [k, v] : c.Headers()) a.headers[k] = v;
  return a;
}

TEST(Chains, AllowedOriginsGetCORSAnswers) {
  // The port in the Host header doesn't matter: "broker.example:8080" matches the listed
  // "broker.example".
  Asked ok = askGuarded(http::verb::options, "broker.example:8080", "https://app.example");
  EXPECT_EQ(ok.status, 204);
  // The origin comes back as the browser wrote it, not as the setting spells it. Vary tells caches
  // that the answer depends on it.
  EXPECT_EQ(ok.headers["Access-Control-Allow-Origin"], "https://app.example");
  EXPECT_EQ(ok.headers["Vary"], "Origin");
  EXPECT_EQ(ok.headers["Access-Control-Allow-Headers"], "Content-Type, Authorization");
  EXPECT_EQ(ok.headers["Access-Control-Allow-Methods"], "POST, GET, PUT, DELETE, OPTIONS");
  EXPECT_EQ(ok.headers.count("Access-Control-Allow-Credentials"), 0u);
  // A longer name, another scheme and the text "null" all fail to match. These preflights get no
  // CORS headers and end at the token check.
  for (const char* other : {"https://app.example.evil", "http://app.example", "null"}) {
    Asked no = askGuarded(http::verb::options, "broker.example", other);
    EXPECT_EQ(no.status, 401) << other;
    EXPECT_EQ(no.headers.count("Access-Control-Allow-Origin"), 0u) << other;
  }
}

TEST(Chains, HostNamesOutsideTheListAreMisdirected) {
  EXPECT_EQ(askGuarded(http::verb::get, "BROKER.example", "").status, 401);
  // The port is split off after the closing bracket. The bare "::1" in the loop below doesn't
  // match the listed "[::1]".
  EXPECT_EQ(askGuarded(http::verb::get, "[::1]:8080", "").status, 401);
  for (const char* host : {"evil.example", "broker.example.evil", "", "::1"}) {
    EXPECT_EQ(askGuarded(http::verb::get, host, "").status, 421) << host;
  }
}

TEST(Chains, MissingIndexGivesTheFileServers404) {
  // Test and server share one process and thus one working directory, so the relative path hits
  // the server's own file. It is renamed back before the checks, because later tests need the
  // index page.
  fs::rename("httpsvr/static/index.html", "httpsvr/static/index.bak");
  Resp r = request(http::verb::get, "/app/route");
  fs::rename("httpsvr/static/index.bak", "httpsvr/static/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST(StaticFiles, NeverLeaveTheirDirectory) {
  // Several ways out: plain and escaped dots, escaped slashes, links that leave the directory,
  // absolute paths, and a NUL byte before a harmless ending.
  const char* targets[] = {
      "/../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/..%2Foutside%2Fsecret.txt",
      "/%2E%2E%2Foutside%2Fsecret.txt",
      "/sub/..%2F..%2F..%2Foutside/secret.txt",
      "/sub/../../outside/secret.txt",
      "/link-out",
      "/dir-out/secret.txt",
      "/dir-out/",
      "/%2Fetc%2Fpasswd",
      "//etc/passwd",
      "/sub/file.txt%00.html",
  };
  for (const char* t : targets) {
    Resp r = request(http::verb::get, t);
    // "SECRET" is the text of the file outside, and "root:" would come from the system's password
    // file.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
    // Nothing is named: the index fallback answers (or the path is refused outright).
    EXPECT_TRUE((r.status == 200 && r.body == "<html>index</html>") || r.status == 400) << t << " " << r.status;
  }
  // Links that stay inside are followed.
  EXPECT_EQ(request(http::verb::get, "/link-in").body, "inside");
  // %66 is "f", so file names are matched after decoding.
  EXPECT_EQ(request(http::verb::get, "/sub/%66ile.txt").body, "inside");
}

TEST(StaticFiles, DirectoriesAndContentTypes) {
  Resp r = request(http::verb::get, "/sub");
  EXPECT_EQ(r.status, 301);
  // Relative to "/sub" this leads to "/sub/", where the relative links of the listing resolve
  // correctly.
  EXPECT_EQ(r.headers[http::field::location], "sub/");
  r = request(http::verb::get, "/sub/");
  EXPECT_EQ(r.status, 200);
  // The directory has no index.html, so a listing is made.
  EXPECT_NE(r.body.find("<a href=\"file.txt\">file.txt</a>"), std::string::npos) << r.body;
  EXPECT_EQ(request(http::verb::get, "/app.js").headers[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(request(http::verb::get, "/").headers[http::field::content_type], "text/html; charset=utf-8");
  r = request(http::verb::head, "/app.js");
  EXPECT_EQ(r.status, 200);
  // "console.log(1)" has 14 characters; HEAD reports the length that GET would deliver.
  EXPECT_EQ(r.headers[http::field::content_length], "14");
}

// --- login and tokens ---------------------------------------------------------------------

TEST(Login, Table) {
  struct Case {
    std::string body;
    int status;
    int code;  // -1: empty body expected
    std::string msg;
  };
  // A wrong password, an unknown user and absent fields get the same answer, so a reply doesn't
  // tell which accounts exist. JSON null counts as an object without fields. A field of the wrong
  // type, even the otherwise ignored id, makes the request invalid: 77 passes, "1" doesn't.
  const Case cases[] = {
      {R"({"username":"alice","password":"alicepw"})", 200, 0, "成功"},
      {R"({"username":"alice","password":"alicepw","id":77,"extra":1})", 200, 0, "成功"},
      {R"({"username":"alice","password":"wrong"})", 401, 3, "用户名密码错误"},
      {R"({"username":"Alice","password":"alicepw"})", 401, 3, "用户名密码错误"},
      {R"({"username":"nobody","password":""})", 401, 3, "用户名密码错误"},
      {R"({})", 401, 3, "用户名密码错误"},
      {"null", 401, 3, "用户名密码错误"},
      {"", 400, -1, ""},
      {"not json", 400, -1, ""},
      {R"({"username":5})", 400, -1, ""},
      {R"({"id":"1","username":"alice","password":"alicepw"})", 400, -1, ""},
      {R"([1])", 400, -1, ""},
  };
  for (const auto& c : cases) {
    Resp r = request(http::verb::post, "/api/v2/login", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.code < 0) {
      EXPECT_EQ(r.body, "") << c.body;
      continue;
    }
    EXPECT_EQ(r.j()["code"], c.code) << c.body;
    EXPECT_EQ(r.j()["msg"], c.msg) << c.body;
    if (c.code == 0) {
      json d = r.j()["data"];
      // The answer carries 0 here, whatever id was sent; the real one is in the token's userId,
      // checked below.
      EXPECT_EQ(d["id"], 0);
      EXPECT_EQ(d["username"], "alice");
      std::string tok = d["token"];
      // The prefix is seven characters long, hence substr(7) for the bare token.
      ASSERT_EQ(tok.rfind("Bearer ", 0), 0u);
      const double now = static_cast<double>(std::time(nullptr));
      auto claims = httpsvr::jwt::Parse(tok.substr(7), secret, now);
      ASSERT_TRUE(claims);
      EXPECT_EQ(claims->size(), 5u);  // userId, username, cv, iat, exp
      // Tokens last at least 12 hours, 43200 seconds. now is taken after the login, so the expiry
      // may fall slightly short of now + 43200; five seconds are allowed for that.
      EXPECT_GE((*claims)["exp"].get<double>(), now + 12 * 3600 - 5);
      EXPECT_EQ(d["expiresAt"], (*claims)["exp"]);
      EXPECT_EQ((*claims)["cv"], 0);
      EXPECT_TRUE((*claims)["userId"].is_number_integer());
      EXPECT_NE((*claims)["userId"], 0);
      EXPECT_EQ((*claims)["username"], "alice");
    } else {
      EXPECT_TRUE(r.j()["data"].is_null());
    }
  }
}

// Reads the id from the database, so the tests needn't rely on the order of insertion. An unknown
// name gives 0.
std::int64_t userId(const std::string& name) {
  auto db = util::OpenDB();
  auto st = db->Prepare("select id from user where username = ?");
  st->Bind(1, name);
  return st->Step() ? st->Int64(0) : 0;
}

// Names alg in the header and signs with the same method. The result includes the "Bearer "
// prefix.
std::string signed_(const char* alg, const json& claims, const std::string& key) {
  return "Bearer " +
         httpsvr::jwt::Sign(alg, std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", claims.dump(), key);
}

TEST(TokenCheck, Table) {
  // The claims of a valid token, with an expiry far in the future; the rows below change one thing
  // at a time.
  json alice = {{"userId", userId("alice")}, {"username", "alice"}, {"cv", 0}, {"exp", 4e9}};
  // Works on a copy: update replaces claims of the same name and adds new ones, leaving the base
  // untouched for the next row.
  auto with = [&](json extra) {
    json j = alice;
    j.update(extra);
    return j;
  };
  // An unsigned token: header, claims and an empty signature, which is why it ends in a dot.
  auto none = "Bearer " + httpsvr::jwt::base64url(R"({"alg":"none","typ":"JWT"})") + "." +
              httpsvr::jwt::base64url(alice.dump()) + ".";
  struct Case {
    std::string name;
    std::optional<std::string> header;
    int status;
    int code;
  };
  // The codes separate the reasons: 3 no token, 2 a token that can't be verified or isn't valid
  // yet, 7 expired or lacking exp or cv, 8 an outdated cv, 1 claims absent or of the wrong type, 9
  // an id and name that belong to no account together.
  const Case cases[] = {
      {"no header", std::nullopt, 401, 3},
      {"empty header", "", 401, 3},
      {"garbage", "Bearer not-a-token", 401, 2},
      {"shorter than the prefix", "Bear", 401, 2},
      {"other key", signed_("HS256", alice, "other"), 401, 2},
      {"HS256", signed_("HS256", alice, secret), 200, 0},
      {"HS384", signed_("HS384", alice, secret), 200, 0},
      {"HS512", signed_("HS512", alice, secret), 200, 0},
      {"prefix bytes are not looked at", "bearer " + signed_("HS256", alice, secret).substr(7), 200, 0},
      {"none", none, 401, 2},
      {"expired", signed_("HS256", with({{"exp", 1000}}), secret), 401, 7},
      {"not yet valid", signed_("HS256", with({{"nbf", 4e9}}), secret), 401, 2},
      {"valid window", signed_("HS256", with({{"nbf", 1000}}), secret), 200, 0},
      {"no expiry (an older version's token)",
       signed_("HS256", json{{"userId", userId("alice")}, {"username", "alice"}, {"cv", 0}}, secret), 401, 7},
      {"no credential version",
       signed_("HS256", json{{"userId", userId("alice")}, {"username", "alice"}, {"exp", 4e9}}, secret), 401, 7},
      {"older credential version", signed_("HS256", with({{"cv", -1}}), secret), 401, 8},
      {"userId a string", signed_("HS256", with({{"userId", "2"}}), secret), 401, 1},
      {"username missing", signed_("HS256", json{{"userId", userId("alice")}, {"cv", 0}, {"exp", 4e9}}, secret), 401,
       1},
      {"account that never existed", signed_("HS256", with({{"userId", 999}, {"username", "ghost"}}), secret), 401, 9},
      {"name of another id", signed_("HS256", with({{"userId", userId("bob")}}), secret), 401, 9},
      {"fractional id truncated", signed_("HS256", with({{"userId", userId("alice") + 0.9}}), secret), 200, 0},
  };
  for (const auto& c : cases) {
    Resp r =
        c.header ? api(http::verb::get, "/api/v2/users/me", *c.header) : request(http::verb::get, "/api/v2/users/me");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.j()["code"], c.code) << c.name << ": " << r.body;
    if (c.status == 401) {
      // Codes 1 and 3 share the last text, so only the code tells them apart.
      const char* msg = c.code == 2   ? "Token验证错误"
                        : c.code == 7 ? "Token已过期"
                        : c.code == 8 ? "Token已失效"
                        : c.code == 9 ? "账户已删除"
                                      : "没有权限";
      expectEnvelope(r, 401, c.code, msg, nullptr, c.name);
    } else {
      EXPECT_EQ(r.j()["data"]["username"], "alice") << c.name;
    }
  }
  // The refusal of "none" is logged with the method's name.
  std::lock_guard lk(stubs().mu);
  // Searches the lines of the whole run. The mutex stays held until the test ends, so no request
  // may follow here: the log sink takes the same one.
  bool found = false;
  for (const auto& l : stubs().logLines) {
    json e = json::parse(l, nullptr, false);
    if (e.is_object() && e["msg"] == "jwt验证错误" && e["error"] == "意外的签名方法: none") {
      found = e["level"] == "error" && e["logger"] == "httpserver";
    }
  }
  EXPECT_TRUE(found);
}

TEST(TokenCheck, DeletedAccountLosesItsToken) {
  ASSERT_EQ(request(http::verb::put, "/api/v2/users", R"([{"username":"carol","password":"c"}])",
                    {{"Authorization", adminAuth()}})
                .j()["data"],
            1);
  std::string carol = loginToken("carol", "c");
  EXPECT_EQ(api(http::verb::get, "/api/v2/topics", carol).status, 200);
  // Looked up before the deletion, as the name leads to no id afterwards.
  auto id = userId("carol");
  ASSERT_EQ(api(http::verb::delete_, "/api/v2/users/" + std::to_string(id), adminAuth()).j()["data"], 1);
  // The token's signature and expiry are still good, so the refusal shows that the account is
  // looked up on each request.
  Resp r = api(http::verb::put, "/api/v2/topics", carol, R"({"name":"t"})");
  expectEnvelope(r, 401, 9, "账户已删除", nullptr, "deleted account");
  // A new account with the same name gets a new id: the old token still names the old one.
  ASSERT_EQ(api(http::verb::put, "/api/v2/users", adminAuth(), R"([{"username":"carol","password":"c"}])").j()["data"],
            1);
  EXPECT_EQ(api(http::verb::get, "/api/v2/topics", carol).status, 401);
}

// --- broker control -------------------------------------------------------------------------

TEST(BrokerRoutes, PublishTable) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    int code;  // -1: empty body (500)
    json data;
    int publishedQos;  // -1: nothing published
  };
  // Fractions are cut towards zero: 1.9 becomes 1 and -0.5 becomes 0. The range is checked before
  // any narrowing, since 256 squeezed into a byte would pass as 0. An absent field is answered
  // with code 3, a field of the wrong type with status 500 and an empty body.
  const Case cases[] = {
      {"qos 0", R"({"topic":"alice/lamp","payload":"on","qos":0})", 200, 0, "", 0},
      {"qos 1", R"({"topic":"alice/lamp","payload":"on","qos":1})", 200, 0, "", 1},
      {"qos 2", R"({"topic":"alice/lamp","payload":"on","qos":2})", 200, 0, "", 2},
      {"qos 1.9 truncates", R"({"topic":"alice/lamp","payload":"x","qos":1.9})", 200, 0, "", 1},
      {"qos -0.5 truncates to 0", R"({"topic":"alice/lamp","payload":"x","qos":-0.5})", 200, 0, "", 0},
      {"qos 3", R"({"topic":"alice/lamp","payload":"x","qos":3})", 200, 3, "数据错误", -1},
      {"qos 256", R"({"topic":"alice/lamp","payload":"x","qos":256})", 200, 3, "数据错误", -1},
      {"qos -1", R"({"topic":"alice/lamp","payload":"x","qos":-1})", 200, 3, "数据错误", -1},
      {"not JSON", "nope", 200, 2, "数据错误", -1},
      {"an array", "[]", 200, 2, "数据错误", -1},
      {"null", "null", 200, 3, "数据错误", -1},
      {"payload missing", R"({"topic":"alice/lamp","qos":0})", 200, 3, "数据错误", -1},
      {"other user's topic", R"({"topic":"bob/door","payload":"x","qos":0})", 401, 1, nullptr, -1},
      {"without the prefix", R"({"topic":"lamp","payload":"x","qos":0})", 401, 1, nullptr, -1},
      {"qos a string", R"({"topic":"alice/lamp","payload":"x","qos":"1"})", 500, -1, nullptr, -1},
      {"payload a number", R"({"topic":"alice/lamp","payload":1,"qos":0})", 500, -1, nullptr, -1},
      {"topic a number", R"({"topic":5,"payload":"x","qos":0})", 500, -1, nullptr, -1},
  };
  for (const auto& c : cases) {
    {
      // Cleared for each row, so the count below is this row's alone. The block ends the lock
      // before the request, because the stub needs the same mutex to record the packet.
      std::lock_guard lk(stubs().mu);
      stubs().publishes.clear();
    }
    Resp r = api(http::verb::post, "/api/v2/broker/publish", aliceAuth(), c.body);
    if (c.code < 0) {
      EXPECT_EQ(r.status, 500) << c.name;
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      expectEnvelope(r, c.status, c.code, c.status == 401 ? "没有权限" : (c.code == 0 ? "成功" : "失败"), c.data,
                     c.name);
    }
    std::lock_guard lk(stubs().mu);
    if (c.publishedQos < 0) {
      EXPECT_TRUE(stubs().publishes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(stubs().publishes.size(), 1u) << c.name;
    const auto& p = stubs().publishes.front();
    EXPECT_EQ(p.user, "alice") << c.name;
    EXPECT_EQ(p.packet.TopicName(), "alice/lamp") << c.name;
    EXPECT_EQ(p.packet.FixedHeader.Qos, c.publishedQos) << c.name;
    EXPECT_FALSE(p.packet.FixedHeader.Retain) << c.name;
    EXPECT_FALSE(p.packet.FixedHeader.Dup) << c.name;
    // MQTT gives packets of QoS 0 no identifier, so it must stay 0.
    if (c.publishedQos == 0) {
      EXPECT_EQ(p.packet.MessageID, 0) << c.name;
    }
  }
  // The administrator has no wider right to publish.
  Resp r =
      api(http::verb::post, "/api/v2/broker/publish", adminAuth(), R"({"topic":"alice/lamp","payload":"x","qos":0})");
  expectEnvelope(r, 401, 1, "没有权限", nullptr, "admin on alice's topic");
}

TEST(BrokerRoutes, PublishCarriesThePayloadBytes) {
  {
    std::lock_guard lk(stubs().mu);
    stubs().publishes.clear();
  }
  // Holds HTML characters and a character of two bytes in UTF-8. The escaping applied to answers
  // must not reach what is published.
  Resp r = api(http::verb::post, "/api/v2/broker/publish", aliceAuth(),
               json{{"topic", "alice/lamp"}, {"payload", "->21.5 °C <&>"}, {"qos", 1}}.dump());
  ASSERT_EQ(r.status, 200);
  std::lock_guard lk(stubs().mu);
  ASSERT_EQ(stubs().publishes.size(), 1u);
  EXPECT_EQ(stubs().publishes[0].packet.Payload(), "->21.5 °C <&>");
}

TEST(BrokerRoutes, Disconnect) {
  expectEnvelope(api(http::verb::delete_, "/api/v2/broker/connections/dev1", adminAuth()), 200, 0, "成功", "",
                 "connected");
  expectEnvelope(api(http::verb::delete_, "/api/v2/broker/connections/nobody", adminAuth()), 200, 1, "失败",
                 "clientID 不存在", "not connected");
  // %2F is decoded only after the path is split, so the identifier "a/b" fits in one segment.
  expectEnvelope(api(http::verb::delete_, "/api/v2/broker/connections/a%2Fb", adminAuth()), 200, 0, "成功", "",
                 "encoded slash in the identifier");
  {
    std::lock_guard lk(stubs().mu);
    // Forgets the calls above, so the list stays empty only if the refusal comes before the broker
    // is asked.
    stubs().disconnects.clear();
  }
  expectEnvelope(api(http::verb::delete_, "/api/v2/broker/connections/dev1", aliceAuth()), 401, 1, "没有权限", nullptr,
                 "not the administrator");
  std::lock_guard lk(stubs().mu);
  EXPECT_TRUE(stubs().disconnects.empty());
}

TEST(BrokerRoutes, InfoAndConnections) {
  // The server adds the live streams' counters; only the administrator learns whether the
  // administrator's password is still the first one.
  json info = {{"clients", 2}, {"streamDropped", 0}, {"streams", 0}, {"version", "test"}};
  // Read before the request and compared exactly, so nothing may be refused or evicted between
  // here and the answer.
  info["http"] = httpsvr::HttpRefusals().ToJSON();  // the HTTP port's counts
  // The comparison covers the whole object, which also shows that a normal user doesn't get
  // adminDefaultPassword.
  expectEnvelope(api(http::verb::get, "/api/v2/broker/info", aliceAuth()), 200, 0, "成功", info, "info");
  Resp byAdmin = api(http::verb::get, "/api/v2/broker/info", adminAuth());
  ASSERT_EQ(byAdmin.status, 200);
  EXPECT_TRUE(byAdmin.j()["data"]["adminDefaultPassword"].is_boolean()) << byAdmin.body;
  expectEnvelope(api(http::verb::get, "/api/v2/broker/connections", adminAuth()), 200, 0, "成功",
                 json::array({json{{"clientID", "dev1"}}}), "connections");
  expectEnvelope(api(http::verb::get, "/api/v2/broker/connections", aliceAuth()), 401, 1, "没有权限", nullptr,
                 "connections by a user");
  EXPECT_EQ(request(http::verb::get, "/api/v2/broker/info").status, 401);
}

// --- the frame ------------------------------------------------------------------------------

TEST(Frame, UnexpectedFailureIs500AndServingGoesOn) {
  // Repeated, so that a failure which costs the server a thread or a connection has more chances
  // to show.
  for (int i = 0; i < 3; ++i) {
    Resp r = api(http::verb::post, "/api/v2/broker/publish", aliceAuth(), R"({"topic":5,"payload":"x","qos":0})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(api(http::verb::get, "/api/v2/topics", aliceAuth()).status, 200);
}

TEST(Frame, EscapesHTMLCharactersInAnswers) {
  std::string tok = loginToken("<b>&", "x");
  Resp r = api(http::verb::get, "/api/v2/users/me", tok);
  EXPECT_NE(r.body.find(R"("username":"\u003cb\u003e\u0026")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  EXPECT_EQ(r.j()["data"]["username"], "<b>&");
}

TEST(Frame, RequestsAreServedConcurrently) {
  {
    std::lock_guard lk(stubs().mu);
    // Set before the request starts, or it could run through the stub without stopping.
    stubs().holdPublish = true;
  }
  // This request stays inside PublishMessage until released.
  auto held = std::async(std::launch::async, [] {
    // Runs in its own thread because it blocks until the stub lets go.
    return api(http::verb::post, "/api/v2/broker/publish", aliceAuth(),
               R"({"topic":"alice/lamp","payload":"x","qos":0})");
  });
  {
    std::unique_lock lk(stubs().mu);
    // Waits until the request is really inside the stub; otherwise the ones below might be served
    // before it and prove nothing.
    ASSERT_TRUE(stubs().cv.wait_for(lk, std::chrono::seconds(10), [] { return stubs().held == 1; }));
  }
  // Others are answered meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api(http::verb::get, "/api/v2/topics", aliceAuth()).status, 200);
  // A wait of zero only asks for the state: timeout means the first request was still held while
  // the others were answered.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lk(stubs().mu);
    // Changed under the mutex and announced afterwards, so the waiting stub can't miss it.
    stubs().holdPublish = false;
  }
  stubs().cv.notify_all();
  EXPECT_EQ(held.get().status, 200);
}

TEST(Frame, BadRequestsAndKeepAlive) {
  // Several requests on one connection.
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  // One buffer for the whole connection: a read may take in more than one answer, and the surplus
  // has to be there for the next.
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    // Sent without a Host header, which this server accepts because no list of allowed hosts was
    // set.
    http::request<http::string_body> req(http::verb::get, "/app.js", 11);
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.body(), "console.log(1)");
  }
  // A malformed escape in the path.
  EXPECT_EQ(request(http::verb::get, "/a%zz").status, 400);
}

}  // namespace
