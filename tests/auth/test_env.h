// Shared by the plugin unit tests: a fresh working directory with data/tarq.db holding the four
// tables, and a capture of the log lines.
#pragma once

#include "logger/logger.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace plugintest {

// The database handles of util are pooled with a path relative to the working directory, so
// the whole test program runs in one directory made before the first test.
class WorkDir : public testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tarq-plugins-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("data");
    auto db = util::OpenDB();
    ASSERT_TRUE(db.ok());
    for (const char* sql :
         {"create table if not exists user(id integer primary key autoincrement,username text not null unique,password "
          "text)",
          "create table if not exists topic(id integer primary key autoincrement, name text not null unique, username "
          "text,description text)",
          "create table if not exists message(id integer primary key autoincrement, username text,device_id "
          "text,topic_name text,content text,timestamp integer)",
          "create table if not exists project(id integer primary key autoincrement,name text,username text,description "
          "text,cover text,content text,updated integer,deployment text)"}) {
      ASSERT_FALSE(db->Exec(sql)) << sql;
    }
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

// Runs SQL on a pooled handle; fails the test on error.
inline void exec(const std::string& sql) {
  auto db = util::OpenDB();
  ASSERT_TRUE(db.ok());
  auto err = db->Exec(sql);
  ASSERT_FALSE(err) << sql << ": " << err.message();
}

inline std::int64_t count(const std::string& sql) {
  auto db = util::OpenDB();
  if (!db) return -1;
  auto st = db->Prepare(sql);
  if (!st) return -1;
  std::int64_t n = st->Step() ? st->Int64(0) : -1;
  return n;
}

// Log lines written while a LogCapture lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lk(mu());
    lines().clear();
    logger::SetSinkForTest(&LogCapture::sink);
  }
  ~LogCapture() { logger::SetSinkForTest(nullptr); }

  // Entries whose "msg" is msg.
  std::vector<nlohmann::json> with(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::lock_guard lk(mu());
    for (const auto& l : lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lk(mu());
    return lines().size();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void sink(std::string_view line) {
    std::lock_guard lk(mu());
    lines().emplace_back(line);
  }
};

}  // namespace plugintest
