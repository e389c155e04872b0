// First-run preparation of data/tarq.db: the schema (domain/dao/schema.h) and the administrator
// "tarq".
#include "domain/dao/schema.h"
#include "domain/dao/users.h"
#include "logger/logger.h"
#include "util/password.h"
#include "util/sqlite.h"

#include <cstdlib>
#include <iostream>
#include <string>

// The program's own package (the entry point lives beside it in main.cpp).
namespace tarq {
namespace {

auto& log = logger::Get();

// The Fatal entry of each table that cannot be created.
const char* createFailure(dao::Table t) {
  switch (t) {
    case dao::Table::User: return "user表初始化错误";
    case dao::Table::Topic: return "topic表初始化错误";
    case dao::Table::Message: return "message表初始化错误";
    case dao::Table::Project: return "project表初始化错误";
  }
  return "表初始化错误";
}

}  // namespace

// The documented default password is known to everyone: say so at every start until it is
// changed.
void warnDefaultAdminPassword() {
  auto initial = dao::AdminUsesDefaultPassword();
  if (initial && *initial) log.Warn("管理员tarq仍在使用默认密码,请尽快修改", {{"username", dao::adminName}});
}

void initLocalData(bool resetAdmin) {
  auto db = util::OpenDB();
  if (!db) log.Fatal("SQLite连接错误", {logger::Err(db.error())});

  for (dao::Table t : dao::kTables) {
    util::Error prepared;
    util::Error err = dao::CreateTable(*db, t, &prepared);
    if (t == dao::Table::User) {
      // The outcome of preparing the first statement, which is also where the file is opened.
      std::cout << (prepared ? prepared.message() : std::string("<nil>")) << '\n' << std::flush;
    }
    if (err) log.Fatal(createFailure(t), {logger::Err(err)});
  }

  if (util::Error err = dao::AddCredentialVersion(*db)) log.Fatal("user表初始化错误", {logger::Err(err)});

  // The per-user counts that the message listing answers its total from.
  if (util::Error err = dao::InitMessageCounts(*db)) log.Fatal("message表初始化错误", {logger::Err(err)});

  auto exists = dao::UserExists(dao::adminName);
  if (!exists) log.Fatal("初始化管理员错误", {logger::Err(exists.error())});
  if (*exists) {
    if (!resetAdmin) return;
    auto n = dao::SetPassword(dao::adminName, util::InitialAdminPassword());
    if (!n) log.Fatal("初始化管理员错误", {logger::Err(n.error())});
    log.Warn("管理员密码已重置为初始密码", {{"username", dao::adminName}});
    return;
  }
  // At the first start the administrator is made. Later, a missing administrator was deleted
  // on purpose: it comes back only when asked for, never silently with a known password.
  auto used = dao::AccountsEverCreated();
  if (!used) log.Fatal("初始化管理员错误", {logger::Err(used.error())});
  const char* env = std::getenv("TARQ_ADMIN_PASSWORD");
  const bool asked = resetAdmin || (env && *env);
  if (*used && !asked) {
    log.Error("管理员账户不存在,未自动重新创建",
              {{"username", dao::adminName}, {"hint", "set TARQ_ADMIN_PASSWORD or run tarq --reset-admin"}});
    return;
  }
  if (util::Error err = dao::CreateAdmin()) log.Fatal("初始化管理员错误", {logger::Err(err)});
  if (*used) log.Warn("管理员账户已重新创建", {{"username", dao::adminName}});
}

}  // namespace tarq
