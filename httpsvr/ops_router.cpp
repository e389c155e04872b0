// The routes of operations: GET /metrics (Prometheus text format), GET /healthz, and the
// administrator's backup of the database.
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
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

// GET /metrics: the Prometheus text, behind the token when one is set.
void metricsPage(Context& c, const std::string& token) {
  if (!token.empty() && !bearerMatches(c.GetHeader("Authorization"), token)) {
    c.Header("WWW-Authenticate", "Bearer realm=\"metrics\"");
    c.Data(401, "text/plain; charset=utf-8", "401 Unauthorized\n");
    c.Abort();
    return;
  }
  c.Data(200, metrics::kContentType, metrics::Default().Text());
  c.Abort();
}

// GET /healthz: 200 while the broker says it is healthy, 503 otherwise.
void health(Context& c, const BrokerAccess& b) {
  std::pair<bool, nlohmann::json> report{false, {{"status", "unavailable"}}};
  if (b.Health) report = b.Health();
  c.Header("Cache-Control", "no-store");
  c.Data(report.first ? 200 : 503, "application/json; charset=utf-8", report.second.dump());
  c.Abort();
}

}  // namespace

void registerOpsRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b, std::string metricsToken) {
  e.GET("metrics", [token = std::move(metricsToken)](Context& c) { metricsPage(c, token); });
  e.GET("healthz", [b](Context& c) { health(c, *b); });
}

namespace {

// A consistent copy of the database file, taken while the broker goes on storing.
void backup(Context& c) {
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
}

}  // namespace

void registerAdminRoutes(Engine& e) { e.GET("api/v2/admin/backup", backup); }

}  // namespace httpsvr
