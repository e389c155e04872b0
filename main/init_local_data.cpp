// First-run preparation of data/tarq.db: the four tables and the administrator "tarq".
#include "httpsvr/message_count.h"
#include "logger/logger.h"
#include "util/md5.h"
#include "util/sqlite.h"

#include <cstdlib>
#include <iostream>
#include <string>

// The program's own package (the entry point lives beside it in main.cpp).
namespace tarq {
namespace {

auto& log = logger::Get();

constexpr const char* adminName = "tarq";

struct Table {
  const char* sql;
  const char* fatal;
};

constexpr Table tables[] = {
    {"create table if not exists user(id integer primary key autoincrement,username text not null "
     "unique,password text)",
     "user表初始化错误"},
    {"create table if not exists topic(id integer primary key autoincrement, name text not null "
     "unique, username text,description text)",
     "topic表初始化错误"},
    {"create table if not exists message(id integer primary key autoincrement, username "
     "text,device_id text,topic_name text,content text,timestamp integer)",
     "message表初始化错误"},
    {"create table if not exists project(id integer primary key autoincrement,name text,username "
     "text,description text,cover text,content text,updated integer,deployment text)",
     "project表初始化错误"},
};

}  // namespace

void initLocalData() {
  auto db = util::OpenDB();
  if (!db) log.Fatal("SQLite连接错误", {logger::Err(db.error())});

  for (const Table& t : tables) {
    auto st = db->Prepare(t.sql);
    if (&t == &tables[0]) {
      // The outcome of preparing the first statement, which is also where the file is opened.
      std::cout << (st ? std::string("<nil>") : st.error().message()) << '\n' << std::flush;
    }
    if (!st) log.Fatal(t.fatal, {logger::Err(st.error())});
    if (util::Error err = st->Exec()) log.Fatal(t.fatal, {logger::Err(err)});
  }

  // The per-user counts that the message listing answers its total from.
  if (util::Error err = httpsvr::InitMessageCounts(*db)) log.Fatal("message表初始化错误", {logger::Err(err)});

  bool exists = false;
  {
    auto st = db->Prepare("select 1 from user where username = ? limit 1");
    if (!st) log.Fatal("初始化管理员错误", {logger::Err(st.error())});
    st->Bind(1, adminName);
    exists = st->Step();
    if (st->Err()) log.Fatal("初始化管理员错误", {logger::Err(st->Err())});
  }
  if (exists) return;

  auto st = db->Prepare("insert into user (username, password) values (?,?)");
  if (!st) log.Fatal("初始化管理员错误", {logger::Err(st.error())});
  st->Bind(1, adminName).Bind(2, util::Pwd(util::InitialAdminPassword()));
  if (util::Error err = st->Exec()) log.Fatal("初始化管理员错误", {logger::Err(err)});
}

}  // namespace tarq
