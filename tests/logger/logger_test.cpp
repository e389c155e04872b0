/*
 * Checks the entries written through logger::Get(): key order, levels, escaping, local time, stack
 * traces, sampling and output to standard error. The fixture installs capture() as the sink and
 * clockNow() as the clock, so entries land in the global lines, where the tests parse them back as
 * JSON. Sink, clock and level are shared by the whole process, which is why SetUp() sets them and
 * TearDown() puts them back. The last two tests do without the fixture and use the real standard
 * error, one redirected to a temporary file and one in a child process.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards the appends in capture(). The tests read lines without it, which relies on the fixture
// tests logging from their own thread only.
std::mutex linesMu;
std::vector<std::string> lines;

void capture(std::string_view line) {
  std::lock_guard lk(linesMu);
  // Copies the text, so that nothing kept in lines depends on the logger's buffer.
  lines.emplace_back(line);
}

// A fixed clock for the sampling windows, moved by the tests.
std::chrono::system_clock::time_point fixedNow;
std::chrono::system_clock::time_point clockNow() { return fixedNow; }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    logger::SetProd();
    logger::SetSinkForTest(&capture);
    // Each test starts in a fresh second far from the others, so sampling counts never carry
    // over between tests.
    static int base = 0;
    // Static, because googletest creates a new fixture object for each test and a plain member
    // would start over at 0. The first test runs at second 1800000100, the second at 1800000200.
    base += 100;
    fixedNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + base));
    logger::SetNowForTest(&clockNow);
  }
  void TearDown() override {
    // The tests outside the fixture need the real output, so neither hook may outlive a fixture
    // test. SetProd() below likewise undoes a SetDebug() made by a test.
    logger::SetSinkForTest(nullptr);
    logger::SetNowForTest(nullptr);
    logger::SetProd();
  }
  // ordered_json keeps the keys as written, which the layout checks need; nlohmann::json would
  // sort them. The first newline must also be the last character, so a line break inside a message
  // has to arrive escaped.
  static nlohmann::ordered_json parse(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one entry, one line";
    return nlohmann::ordered_json::parse(line);
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (const auto& [key, v] : j.items()) k.push_back(key);
    return k;
  }
};

TEST_F(LoggerTest, EntryLayoutKeysInOrder) {
  auto& log = logger::Get();
  // The call to Info must begin on the very next line. Anything inserted between the two, even a
  // comment, makes the expected caller wrong.
  int line = __LINE__ + 1;
  log.Info("读取连接信息",
           {{"clientID", "dev-1"}, logger::Err(std::string("boom")), logger::Seconds("wait", 1.5), {"n", 7}});
  ASSERT_EQ(lines.size(), 1u);
  auto j = parse(lines[0]);
  EXPECT_THAT(keys(j), ::testing::ElementsAre("msg", "level", "time", "caller", "clientID", "error", "wait", "n"));
  EXPECT_EQ(j["msg"], "读取连接信息");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["caller"], "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(j["clientID"], "dev-1");
  EXPECT_EQ(j["error"], "boom");
  EXPECT_TRUE(j["wait"].is_number_float());
  EXPECT_DOUBLE_EQ(j["wait"].get<double>(), 1.5);
  EXPECT_EQ(j["n"], 7);
  // The zone of the machine is unknown here, so both Z and a numeric offset pass; TimeInLocalZone
  // checks exact texts.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << j["time"];
}

TEST_F(LoggerTest, NamedChildCarriesLoggerKey) {
  auto child = logger::Get().Named("httpserver");
  child.Warn("x", {{"k", "v"}});
  ASSERT_EQ(lines.size(), 1u);
  auto j = parse(lines[0]);
  EXPECT_THAT(keys(j), ::testing::ElementsAre("msg", "level", "time", "logger", "caller", "k"));
  EXPECT_EQ(j["logger"], "httpserver");
  EXPECT_EQ(j["level"], "warn");
}

TEST_F(LoggerTest, EscapesAndReplacesInvalidUtf8) {
  // Parsing undoes the escapes, so msg must come back unchanged, while the lone FF byte comes back
  // as U+FFFD, the bytes EF BF BD.
  logger::Get().Info("a\"b\nc", {{"bad", std::string("x\xff")}});
  ASSERT_EQ(lines.size(), 1u);
  auto j = parse(lines[0]);
  EXPECT_EQ(j["msg"], "a\"b\nc");
  EXPECT_EQ(j["bad"], "x\xEF\xBF\xBD");
}

// The time is the local time with milliseconds and the zone offset.
TEST_F(LoggerTest, TimeInLocalZone) {
  using namespace std::chrono;
  struct Case {
    const char* tz;  // POSIX zone strings need no zone database
    sys_days day;    // a different second for each case: the formatted second is cached
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so the signs look reversed. XST-8 lies 8 hours
  // east and turns 08:00 into 16:00 +0800; YST+3:30 lies west and turns it into 04:30 -0330.
  const Case cases[] = {
      {"UTC0", year{2027} / 1 / 15, "2027-01-15T08:00:00.250Z"},
      {"XST-8", year{2027} / 1 / 16, "2027-01-16T16:00:00.250+0800"},
      {"YST+3:30", year{2027} / 1 / 17, "2027-01-17T04:30:00.250-0330"},
  };
  const char* old = std::getenv("TZ");
  // Copied at once, since setenv() may invalidate the pointer from getenv(). Afterwards old only
  // tells whether TZ was set at all.
  std::string saved = old ? old : "";
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r() is not required to look at TZ again by itself, so a change has to be
    // announced.
    tzset();
    fixedNow = c.day + hours(8) + milliseconds(250);
    lines.clear();
    logger::Get().Info(std::string("tz ") + c.tz);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse(lines[0])["time"], c.want) << c.tz;
  }
  // An empty TZ is not the same as none, so a variable that was absent is removed instead of set
  // to "".
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(LoggerTest, ProductionLevelsAndNoStacktrace) {
  auto& log = logger::Get();
  EXPECT_FALSE(log.Enabled(logger::Level::Debug));
  EXPECT_TRUE(log.Enabled(logger::Level::Info));
  // Dropped at the production level, which leaves the error entry as the single line.
  log.Debug("收到消息");
  log.Error("e1");
  ASSERT_EQ(lines.size(), 1u);
  auto j = parse(lines[0]);
  EXPECT_EQ(j["level"], "error");
  EXPECT_FALSE(j.contains("stacktrace"));
}

TEST_F(LoggerTest, DebugConfigurationReachesNamedChildrenAndAddsStacktraces) {
  // The child must follow a later SetDebug(), so the level cannot be a copy made when Named() was
  // called.
  auto child = logger::Get().Named("bridge");  // taken before the switch
  logger::SetDebug();
  EXPECT_TRUE(child.Enabled(logger::Level::Debug));
  child.Debug("d");
  child.Warn("w");
  child.Error("e");
  ASSERT_EQ(lines.size(), 3u);
  auto d = parse(lines[0]), w = parse(lines[1]), e = parse(lines[2]);
  EXPECT_EQ(d["level"], "debug");
  EXPECT_EQ(d["logger"], "bridge");
  EXPECT_FALSE(d.contains("stacktrace"));
  EXPECT_FALSE(w.contains("stacktrace"));
  // ASSERT, because operator[] on a missing key would insert a null and get() would then throw.
  ASSERT_TRUE(e.contains("stacktrace"));
  EXPECT_FALSE(e["stacktrace"].get<std::string>().empty());
  EXPECT_THAT(keys(e), ::testing::ElementsAre("msg", "level", "time", "logger", "caller", "stacktrace"));
}

int countMsg(const std::string& msg) {
  int n = 0;
  for (const auto& l : lines)
    if (nlohmann::json::parse(l)["msg"] == msg) ++n;
  return n;
}

// Per level and message, per second: the first 100, then every 100th.
TEST_F(LoggerTest, Sampling) {
  auto& log = logger::Get();
  for (int i = 0; i < 350; ++i) log.Info("same");
  EXPECT_EQ(countMsg("same"), 102);  // 1..100, 200, 300

  // countMsg() compares the message and not the level, so the Info lines must go before Warn
  // entries with the same text are counted. Of 150 entries the first 100 pass, and the 200th is
  // not reached.
  lines.clear();
  for (int i = 0; i < 150; ++i) log.Warn("same");   // another level counts apart
  for (int i = 0; i < 150; ++i) log.Info("other");  // another message counts apart
  EXPECT_EQ(countMsg("same"), 100);
  EXPECT_EQ(countMsg("other"), 100);

  lines.clear();
  // Clearing lines does not reset the logger's own count, which stands at 350 for this message.
  for (int i = 0; i < 49; ++i) log.Info("same");  // entries 351..399 of this second
  EXPECT_EQ(countMsg("same"), 0);
  log.Info("same");  // the 400th
  EXPECT_EQ(countMsg("same"), 1);

  lines.clear();
  fixedNow += std::chrono::milliseconds(999);  // still inside the window that began at 0 ms
  // Entry 401 of the same window, hence dropped; as the first entry of a new window it would be
  // written.
  log.Info("same");
  EXPECT_EQ(countMsg("same"), 0);
  fixedNow += std::chrono::milliseconds(1);  // a new window
  for (int i = 0; i < 100; ++i) log.Info("same");
  EXPECT_EQ(countMsg("same"), 100);
}

// Entries written concurrently to the real standard error never interleave, also when one
// entry is larger than a pipe's atomic write size.
TEST(LoggerStderr, ConcurrentEntriesStayWhole) {
  logger::SetProd();
  // A writable array, since mkstemp() replaces the X characters in place; the file is later opened
  // and removed by that name.
  char path[] = "/tmp/tarq-logger-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);

  constexpr int threads = 4, perThread = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([t] {
      // 20000 bytes exceed the 4096 that Linux writes to a pipe atomically. Each thread fills with
      // its own letter, so mixed entries show up as foreign letters. The thread and entry numbers
      // make all 200 messages different, so sampling drops none.
      std::string big(20000, static_cast<char>('a' + t));
      for (int i = 0; i < perThread; ++i)
        logger::Get().Info("whole-" + std::to_string(t) + "-" + std::to_string(i), {{"big", big}});
    });
  }
  // The threads must finish before standard error is restored, or late entries would miss the
  // file.
  for (auto& th : ts) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    auto j = nlohmann::json::parse(l);  // throws on a torn line
    std::string msg = j["msg"];
    // "whole-" takes up indexes 0 to 5, so index 6 is the thread number. This holds while there
    // are at most ten threads.
    char who = msg[6];
    EXPECT_EQ(j["big"], std::string(20000, static_cast<char>('a' + (who - '0'))));
    ++n;
  }
  std::remove(path);
  // Catches entries that were lost whole, which the checks on each line cannot notice.
  EXPECT_EQ(n, threads * perThread);
}

TEST(LoggerDeathTest, FatalWritesEntryAndExitsWithOne) {
  // The statement runs in a child process, so the exit does not end the test run. The pattern is
  // matched against what the child wrote to standard error.
  EXPECT_EXIT(logger::Get().Fatal("致命", {{"error", "x"}}), ::testing::ExitedWithCode(1),
              R"(\{"msg":"致命","level":"fatal".*"error":"x"\})");
}

}  // namespace
