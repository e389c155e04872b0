// The HTTP request path without sockets: the input is read as a stream of requests by the
// parser the server uses, with its limits, and each complete request is answered by the full
// route table and middleware (HttpServer::setup) as the server's session would answer it.
//
// The engine works in a temporary working directory of its own (a database with two accounts,
// topics, messages and a project; the web application's files; a file outside them), and the
// database is put back to that state before every input, so an input's answers do not depend
// on earlier inputs. Seeds carry tokens signed with the key below, so the fuzzer reaches the
// handlers behind the token check.
//
// Properties: every request gets an answer with a valid status; header values hold no line
// breaks; JSON answers are valid JSON; no answer carries the file outside the web
// application's directory; what the API hands the broker to publish can be encoded.
#include "domain/dao/schema.h"
#include "httpsvr/router.h"
#include "httpsvr/app.h"
#include "httpsvr/server.h"
#include "logger/logger.h"
#include "mqtt/codec.h"
#include "tests/fuzz/checks.h"
#include "util/md5.h"
#include "util/sqlite.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace fuzzcheck {

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;

// The signing key of the seeds' tokens.
constexpr const char* kSecret = "tarq-fuzz-key";
// The content of a file beside the web application's directory; no answer may carry it.
constexpr std::string_view kOutside = "outside-the-web-root-7d1f";
// The server's request limits (httpsvr/server.cpp).
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 32ull * 1024 * 1024;

// The rows every input starts from. Passwords: tarq "plumtea", alice "alicepw".
std::string resetSQL() {
  return "begin;"
         "delete from message; delete from topic; delete from project; delete from user;"
         "delete from sqlite_sequence;"
         "insert into user(id, username, password) values (1, 'tarq', '" +
         util::Pwd("plumtea") + "'), (2, 'alice', '" + util::Pwd("alicepw") +
         "');"
         "insert into topic(id, name, username, description) values"
         " (1, 'alice/lamp', 'alice', 'a lamp'), (2, 'tarq/door', 'tarq', '');"
         "insert into message(topic_name, username, device_id, content, timestamp) values"
         " ('alice/lamp', 'alice', 'dev1', '{\"on\":true}', 1700000000),"
         " ('alice/lamp', 'alice', 'dev1', 'off', 1700000001),"
         " ('tarq/door', 'tarq', 'dev2', 'open', 1700000002);"
         "insert into project(username, name, content) values ('alice', 'home', '{\"widgets\":[]}');"
         "commit;";
}

void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The set-up, once per process.
class harness {
 public:
  harness() {
    // The database commits on every write: a memory file system keeps that cheap.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "tarq-fuzz-http-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    if (::chdir(dir_.c_str()) != 0) std::abort();
    fs::create_directories("data");
    writeFile("httpsvr/static/index.html", "<html>index</html>");
    writeFile("httpsvr/static/app.js", "console.log(1)");
    writeFile("httpsvr/static/sub/page.txt", "inside");
    writeFile("outside/secret.txt", kOutside);
    fs::create_symlink(dir_ / "outside" / "secret.txt", "httpsvr/static/link-out");
    fs::create_directory_symlink(dir_ / "outside", "httpsvr/static/dir-out");

    logger::SetSinkForTest([](std::string_view) {});
    {
      auto db = util::OpenDB();
      if (!db || dao::CreateSchema(*db)) std::abort();
    }
    reset_ = resetSQL();
    reset();

    httpsvr::HttpServer h;
    h.Secret = kSecret;
    h.broker.DisConnClient = [](const std::string& id) { return id == "dev1"; };
    h.broker.PublishMessage = [this](const std::string&, mqtt::PublishPacket p) {
      std::string bytes;
      if (!mqtt::Encode(p, bytes)) unencodable_ = true;
    };
    h.broker.BrokerInfo = [] { return json{{"version", "fuzz"}, {"clients", 1}}; };
    h.broker.Connections = [] { return json::array({json{{"clientID", "dev1"}}}); };
    h.setup();
    engine_ = h.router;
  }
  ~harness() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  void reset() {
    auto db = util::OpenDB();
    if (!db || db->Exec(reset_)) std::abort();
  }

  const char* serve(const httpsvr::Request& req);

 private:
  fs::path dir_;
  std::string reset_;
  std::shared_ptr<httpsvr::Engine> engine_;
  bool unencodable_ = false;
};

bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

const char* harness::serve(const httpsvr::Request& req) {
  httpsvr::Context c(req, "127.0.0.1");
  if (!c.ok()) return nullptr;  // the server answers 400 before the engine
  try {
    engine_->ServeHTTP(c);
  } catch (...) {
    if (!c.Written()) c.Status(500);
  }
  if (unencodable_) return "the API handed the broker a message that cannot be encoded";
  if (c.StatusCode() < 100 || c.StatusCode() > 599) return "an answer with an invalid status";
  bool jsonBody = false;
  for (const auto& [name, value] : c.Headers()) {
    if (breaksLine(name) || breaksLine(value)) return "a header breaks its line";
    if (name == "Content-Type" && value.starts_with("application/json")) jsonBody = true;
  }
  const std::string& body = c.ResponseBody();
  if (jsonBody && json::parse(body, nullptr, false).is_discarded()) return "a JSON answer is not valid JSON";
  if (body.find(kOutside) != std::string::npos) return "an answer carries a file outside the web root";
  return nullptr;
}

}  // namespace

const char* HttpRequest(const std::uint8_t* data, std::size_t size) {
  static harness h;
  h.reset();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t k = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
      used += k;
      if (ec && ec != http::error::need_more) break;
      if (k == 0) {  // every byte offered and still not done: the connection ends here
        ec = {};
        parser.put_eof(ec);
        break;
      }
      ec = {};
    }
    if (ec || !parser.is_done()) return nullptr;  // a 400, or a request never completed
    rest.remove_prefix(used);
    httpsvr::Request req = parser.release();
    if (const char* failed = h.serve(req)) return failed;
  }
  return nullptr;
}

}  // namespace fuzzcheck
