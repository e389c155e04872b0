// The routes of operations: GET /metrics (Prometheus text format), GET /healthz, and the
// administrator's backup of the database.
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "metrics/metrics.h"
#include "util/sqlite.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <ctime>

namespace httpsvr {

namespace {

// "Bearer <token>" (the scheme in any letter case) with exactly this token; compared in constant
// time for tokens of the same length.
bool bearerMatches(const std::string& header, const std::string& token) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() != scheme.size() + token.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return false;
  }
  return CRYPTO_memcmp(header.data() + scheme.size(), token.data(), token.size()) == 0;
}

std::string backupName() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "tarq-%Y%m%d-%H%M%S.db", &tm);
  return buf;
}

}  // namespace

void HttpServer::opsRouter() {
  HttpServer s = captured();

  router->GET("metrics", [s](Context& c) {
    if (!s.MetricsToken.empty() && !bearerMatches(c.GetHeader("Authorization"), s.MetricsToken)) {
      c.Header("WWW-Authenticate", "Bearer realm=\"metrics\"");
      c.Data(401, "text/plain; charset=utf-8", "401 Unauthorized\n");
      c.Abort();
      return;
    }
    c.Data(200, metrics::kContentType, metrics::Default().Text());
    c.Abort();
  });

  router->GET("healthz", [s](Context& c) {
    std::pair<bool, nlohmann::json> report{false, {{"status", "unavailable"}}};
    if (s.broker.Health) report = s.broker.Health();
    c.Header("Cache-Control", "no-store");
    c.Data(report.first ? 200 : 503, "application/json; charset=utf-8", report.second.dump());
    c.Abort();
  });
}

void HttpServer::adminRouter() {
  // A consistent copy of the database file, taken while the broker goes on storing.
  router->GET("api/v2/admin/backup", [](Context& c) {
    if (caller(c).Username != adminName) return special(c, 401, 1, "没有权限");
    // One copy at a time: each costs a pass over the whole file and its size on disk.
    static std::atomic<bool> copying{false};
    if (copying.exchange(true)) return fail(c, 2, "备份正在进行中");
    auto fd = util::BackupDB();
    copying.store(false);
    if (!fd) return fail(c, 1, fd.error().message());
    boost::beast::file_posix file;
    file.native_handle(*fd);
    c.Header("Content-Disposition", "attachment; filename=\"" + backupName() + "\"");
    c.File(200, "application/vnd.sqlite3", std::move(file));
    c.Abort();
  });
}

}  // namespace httpsvr
