/*
 * Checks how settings travel from arguments or a JSON file to a usable configuration, and how TLS
 * material becomes a server context. parseCommandLine and parseConfigJSON decode their input,
 * check() then fills in missing values and refuses bad combinations, and ConfigureConfig joins
 * these steps into one Decision for the caller to act on. Tests with files work in a temporary
 * directory, which changes the working directory of the whole process. The log capture is also
 * process-wide, through global lines and one logger sink. The TLS tests generate certificates once
 * with the openssl tool and run real handshakes in memory.
 */
#include "config/config.h"
#include "config/tls.h"
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Command line

struct Want {
  // These initial values are the option defaults themselves, so an untouched Want is the expected
  // result of an empty command line.
  std::int64_t worker = 1024;
  std::string httpPort = "8080", port = "1883", host = "0.0.0.0", wsPort, wsPath, configFile;
  bool debug = false, debugGiven = false, help = false, version = false;
};

// One command line with its expected outcome. A null change means that the defaults are expected;
// when error is set, change isn't looked at.
struct ArgCase {
  std::vector<std::string> args;
  std::function<void(Want&)> change;  // the difference from the option defaults
  std::string error;                  // non-empty: the parse fails with this message
};

// Options may start with one or two dashes and take their value after "=" or from the next
// argument. "-p=1=2" splits at the first "=" and gives "1=2". For integers a leading zero selects
// octal, so "017" is 15 while "08" is refused. When an option is repeated the last one wins, as in
// "-d=1", "-d=F". Long names are reported with one dash, however they were typed.
TEST(ParseCommandLine, Table) {
  const std::vector<ArgCase> cases = {
      {{}, nullptr, ""},
      {{"-p", "1884"}, [](Want& w) { w.port = "1884"; }, ""},
      {{"--port=1885"}, [](Want& w) { w.port = "1885"; }, ""},
      {{"--p", "1886"}, [](Want& w) { w.port = "1886"; }, ""},
      {{"-port", "-5"}, [](Want& w) { w.port = "-5"; }, ""},  // the next argument, whatever it is
      {{"-p="}, [](Want& w) { w.port = ""; }, ""},
      {{"-p=1=2"}, [](Want& w) { w.port = "1=2"; }, ""},
      {{"--host", "127.0.0.1", "-hp", "9090"},
       [](Want& w) {
         w.host = "127.0.0.1";
         w.httpPort = "9090";
       },
       ""},
      {{"--httpport=9091"}, [](Want& w) { w.httpPort = "9091"; }, ""},
      {{"-ws", "8083", "-wsp", "/mqtt"},
       [](Want& w) {
         w.wsPort = "8083";
         w.wsPath = "/mqtt";
       },
       ""},
      {{"--wsport=1", "--wspath=/x"},
       [](Want& w) {
         w.wsPort = "1";
         w.wsPath = "/x";
       },
       ""},
      // integers: the base comes from the prefix
      {{"-w", "0x10"}, [](Want& w) { w.worker = 16; }, ""},
      {{"-w", "0X1f"}, [](Want& w) { w.worker = 31; }, ""},
      {{"-w", "0b101"}, [](Want& w) { w.worker = 5; }, ""},
      {{"-w", "0o17"}, [](Want& w) { w.worker = 15; }, ""},
      {{"-w", "017"}, [](Want& w) { w.worker = 15; }, ""},
      {{"-w", "0"}, [](Want& w) { w.worker = 0; }, ""},
      {{"--worker=-3"}, [](Want& w) { w.worker = -3; }, ""},
      {{"-w", "+7"}, [](Want& w) { w.worker = 7; }, ""},
      {{"-w", "-9223372036854775808"}, [](Want& w) { w.worker = INT64_MIN; }, ""},
      {{"-w", "AUTO"}, nullptr, "invalid value \"AUTO\" for flag -w: invalid syntax"},
      {{"-w", "08"}, nullptr, "invalid value \"08\" for flag -w: invalid syntax"},
      {{"-w", "0x"}, nullptr, "invalid value \"0x\" for flag -w: invalid syntax"},
      {{"-w", "1_000"}, nullptr, "invalid value \"1_000\" for flag -w: invalid syntax"},
      {{"-w", "9223372036854775808"}, nullptr, "invalid value \"9223372036854775808\" for flag -w: value out of range"},
      {{"-w", ""}, nullptr, "invalid value \"\" for flag -w: invalid syntax"},
      {{"-w"}, nullptr, "flag needs an argument: -w"},
      {{"-p", "1", "--port"}, nullptr, "flag needs an argument: -port"},
      // booleans take a value only after "="
      {{"-d"}, [](Want& w) { w.debug = true; }, ""},
      {{"--debug=True"}, [](Want& w) { w.debug = true; }, ""},
      {{"-d=t"}, [](Want& w) { w.debug = true; }, ""},
      {{"-d=1", "-d=F"}, nullptr, ""},
      {{"-d", "false", "-p", "9"}, [](Want& w) { w.debug = true; }, ""},  // "false" ends the options
      {{"-d=yes"}, nullptr, "invalid boolean value \"yes\" for -d: parse error"},
      {{"-d=tRUE"}, nullptr, "invalid boolean value \"tRUE\" for -d: parse error"},
      {{"-D"}, [](Want& w) { w.debugGiven = true; }, ""},
      {{"-D=false"}, [](Want& w) { w.debugGiven = true; }, ""},
      {{"-h"}, [](Want& w) { w.help = true; }, ""},
      {{"--help=0"}, nullptr, ""},
      {{"--version"}, [](Want& w) { w.version = true; }, ""},
      {{"-v=f"}, nullptr, ""},
      // config and c are one value
      {{"-c", "a.json"}, [](Want& w) { w.configFile = "a.json"; }, ""},
      {{"-c", "a.json", "--config=b.json"}, [](Want& w) { w.configFile = "b.json"; }, ""},
      // the end of the options
      {{"--", "-p", "9"}, nullptr, ""},
      {{"-p", "9", "extra", "-w", "5"}, [](Want& w) { w.port = "9"; }, ""},
      {{"-", "-p", "9"}, nullptr, ""},
      {{"x", "-nonsense"}, nullptr, ""},
      // malformed or unknown names
      {{"-x"}, nullptr, "flag provided but not defined: -x"},
      {{"--P", "1"}, nullptr, "flag provided but not defined: -P"},
      {{"-d", "-x"}, nullptr, "flag provided but not defined: -x"},
      {{"---p=1"}, nullptr, "bad flag syntax: ---p=1"},
      {{"-=1"}, nullptr, "bad flag syntax: -=1"},
  };
  for (const ArgCase& c : cases) {
    std::string shown;
    // The brackets make an empty argument visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = config::parseCommandLine(c.args);
    // The message is compared in full because it is what the user gets to read. The continue is
    // needed, as a failed parse has no value to look into.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << shown;
      EXPECT_EQ(got.error().message(), c.error) << shown;
      continue;
    }
    ASSERT_TRUE(got.ok()) << shown << ": " << got.error().message();
    Want w;
    // An empty std::function throws when called, so the null cases must skip this.
    if (c.change) c.change(w);
    const config::Config& cfg = got->cfg;
    EXPECT_EQ(cfg.Worker, w.worker) << shown;
    EXPECT_EQ(cfg.HttpPort, w.httpPort) << shown;
    EXPECT_EQ(cfg.Port, w.port) << shown;
    EXPECT_EQ(cfg.Host, w.host) << shown;
    EXPECT_EQ(cfg.WsPort, w.wsPort) << shown;
    EXPECT_EQ(cfg.WsPath, w.wsPath) << shown;
    EXPECT_EQ(cfg.Debug, w.debug) << shown;
    EXPECT_EQ(got->debugGiven, w.debugGiven) << shown;
    EXPECT_EQ(got->help, w.help) << shown;
    EXPECT_EQ(got->version, w.version) << shown;
    EXPECT_EQ(got->configFile, w.configFile) << shown;
    // No command line in the table leads to TLS settings; here they come from the configuration
    // file.
    EXPECT_TRUE(cfg.TlsPort.empty() && cfg.TlsHost.empty() && !cfg.WsTLS) << shown;
  }
}

// ---------------------------------------------------------------------------------------
// Configuration file decoding

TEST(ParseConfigJSON, EmptyObjectLeavesEverythingEmptyAndExtrasAtDefaults) {
  // The main fields stay empty instead of taking the option defaults: Port is "" here but "1883"
  // on the command line. This lets check() tell a listener that was left out from one that was
  // asked for. The tuning values, by contrast, have their defaults right after parsing.
  auto c = config::parseConfigJSON("{}");
  ASSERT_TRUE(c.ok()) << c.error().message();
  const config::Config& cfg = **c;
  // Zero means "not given"; check() later turns it into 1024.
  EXPECT_EQ(cfg.Worker, 0);
  EXPECT_EQ(cfg.HttpPort, "");
  EXPECT_EQ(cfg.Host, "");
  EXPECT_EQ(cfg.Port, "");
  EXPECT_EQ(cfg.WsPort, "");
  EXPECT_FALSE(cfg.Debug);
  EXPECT_TRUE(cfg.Plugins.Auth.empty());
  EXPECT_TRUE(cfg.Plugins.Bridge.empty());
  EXPECT_EQ(cfg.maxPacketSize, 16u * 1024 * 1024);
  EXPECT_EQ(cfg.connectTimeout, 10);
  EXPECT_EQ(cfg.maxClientQueueBytes, 8u * 1024 * 1024);
  EXPECT_EQ(cfg.retryInterval, 20);
  EXPECT_EQ(cfg.jwtSecret, "");
  EXPECT_EQ(cfg.ioThreads, 0);
  EXPECT_EQ(cfg.workerThreads, 0);
  EXPECT_EQ(cfg.streamQueueLength, 1000u);
  EXPECT_EQ(cfg.streamQueueBytes, 4u * 1024 * 1024);
  EXPECT_EQ(cfg.maxStreams, 64);
  EXPECT_EQ(cfg.streamKeepAlive, 15);
  EXPECT_EQ(cfg.httpHost, "");
  EXPECT_EQ(cfg.wsHost, "");
  EXPECT_EQ(cfg.httpMaxBodyBytes, 1024u * 1024);
  EXPECT_EQ(cfg.httpMaxJsonDepth, 32u);
  EXPECT_EQ(cfg.httpMaxPageLength, 1000);
  EXPECT_EQ(cfg.httpMaxAnswerBytes, 8u * 1024 * 1024);
  EXPECT_EQ(cfg.httpMaxConnections, 512u);
  EXPECT_EQ(cfg.httpHeaderTimeout, 10);
  EXPECT_EQ(cfg.httpIdleTimeout, 30);
  EXPECT_EQ(cfg.httpThreads, 0);
  EXPECT_EQ(cfg.loginDelayMs, 250);
  EXPECT_EQ(cfg.loginMaxDelayMs, 4000);
  EXPECT_EQ(cfg.loginAccountBudget, 20);
  EXPECT_EQ(cfg.loginAccountWindow, 600);
  EXPECT_EQ(cfg.metricsToken, "");
  EXPECT_EQ(cfg.sysInterval, 10);
  EXPECT_EQ(cfg.shutdownTimeout, 5);
  EXPECT_EQ(cfg.messageMaxAgeDays, 0);
  EXPECT_EQ(cfg.messageMaxRowsPerTopic, 0);
  EXPECT_EQ(cfg.retentionInterval, 600);
  EXPECT_EQ(cfg.maxClientIdLength, 256);
  EXPECT_EQ(cfg.maxTopicLevels, 128);
  EXPECT_EQ(cfg.maxSubscriptions, 1000);
  EXPECT_EQ(cfg.maxInflightMessages, 64);
  EXPECT_EQ(cfg.maxQueuedMessages, 1000);
  EXPECT_EQ(cfg.maxQueuedBytes, 8u * 1024 * 1024);
  EXPECT_EQ(cfg.publisherPauseMs, 1000);
  EXPECT_EQ(cfg.maxConnectPacketSize, 65536u);
  EXPECT_EQ(cfg.maxPendingConnectBytes, 32u * 1024 * 1024);
  EXPECT_EQ(cfg.maxRetainedMessages, 100000u);
  EXPECT_EQ(cfg.maxRetainedBytes, 64u * 1024 * 1024);
  EXPECT_EQ(cfg.maxSessionsPerUser, 1000);
}

TEST(ParseConfigJSON, AllKeysAnyLetterCase) {
  // Keys match without regard to letter case, at the top level and inside tlsInfo. Unknown keys
  // are skipped with their whole value: the "port" inside "other" is a number, which would be
  // refused if it were taken for the real one. The values differ from the defaults, so a key that
  // was silently ignored would show up below.
  auto c = config::parseConfigJSON(R"({
    "WORKERNUM": 200, "httpport": "8081", "Host": "127.0.0.1", "PORT": "1883",
    "tlshost": "127.0.0.2", "TlsPort": "8883", "wspath": "/mqtt", "WsPort": "8083", "wstls": true,
    "TLSINFO": {"Verify": true, "cafile": "ca.pem", "CERTFILE": "c.pem", "keyfile": "k.pem"},
    "Debug": true, "unknown": [1, {"x": null}], "other": {"port": 5},
    "maxpacketsize": 1024, "CONNECTTIMEOUT": 3, "maxClientQueueBytes": 4096, "retryInterval": 2,
    "jwtsecret": "s", "ioThreads": 2, "WorkerThreads": 3,
    "streamqueuelength": 10, "StreamQueueBytes": 2048, "MAXSTREAMS": 0, "streamKeepAlive": 5,
    "httphost": "127.0.0.1", "WSHOST": "::1", "httpMaxBodyBytes": 100, "httpMaxJsonDepth": 4,
    "httpMaxPageLength": 10, "httpMaxAnswerBytes": 5000, "httpMaxConnections": 7, "httpHeaderTimeout": 2,
    "httpIdleTimeout": 3, "httpThreads": 1, "loginDelayMs": 0, "loginMaxDelayMs": 60000,
    "loginAccountBudget": 0, "loginAccountWindow": 30,
    "METRICSTOKEN": "m", "sysinterval": 0,
    "ShutdownTimeout": 7, "messageMaxAgeDays": 30, "messageMaxRowsPerTopic": 1000, "retentionInterval": 60,
    "maxclientidlength": 23, "maxTopicLevels": 8, "MAXSUBSCRIPTIONS": 0, "maxInflightMessages": 1,
    "maxQueuedMessages": 0, "maxQueuedBytes": 100, "PUBLISHERPAUSEMS": 0,
    "maxconnectpacketsize": 512, "MaxPendingConnectBytes": 4096, "maxRetainedMessages": 0,
    "MAXRETAINEDBYTES": 10, "maxSessionsPerUser": 0
  })");
  ASSERT_TRUE(c.ok()) << c.error().message();
  const config::Config& cfg = **c;
  EXPECT_EQ(cfg.Worker, 200);
  EXPECT_EQ(cfg.HttpPort, "8081");
  EXPECT_EQ(cfg.Host, "127.0.0.1");
  // Still the top-level value, untouched by the nested "port" of the unknown object.
  EXPECT_EQ(cfg.Port, "1883");
  EXPECT_EQ(cfg.TlsHost, "127.0.0.2");
  EXPECT_EQ(cfg.TlsPort, "8883");
  EXPECT_EQ(cfg.WsPath, "/mqtt");
  EXPECT_EQ(cfg.WsPort, "8083");
  EXPECT_TRUE(cfg.WsTLS);
  EXPECT_TRUE(cfg.TlsInfo.Verify);
  EXPECT_EQ(cfg.TlsInfo.CaFile, "ca.pem");
  EXPECT_EQ(cfg.TlsInfo.CertFile, "c.pem");
  EXPECT_EQ(cfg.TlsInfo.KeyFile, "k.pem");
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.maxPacketSize, 1024u);
  EXPECT_EQ(cfg.connectTimeout, 3);
  EXPECT_EQ(cfg.maxClientQueueBytes, 4096u);
  EXPECT_EQ(cfg.retryInterval, 2);
  EXPECT_EQ(cfg.jwtSecret, "s");
  EXPECT_EQ(cfg.ioThreads, 2);
  EXPECT_EQ(cfg.workerThreads, 3);
  EXPECT_EQ(cfg.streamQueueLength, 10u);
  EXPECT_EQ(cfg.streamQueueBytes, 2048u);
  // Zero is accepted for some limits, such as maxStreams and maxSubscriptions, while others like
  // streamQueueLength refuse it.
  EXPECT_EQ(cfg.maxStreams, 0);
  EXPECT_EQ(cfg.streamKeepAlive, 5);
  EXPECT_EQ(cfg.httpHost, "127.0.0.1");
  EXPECT_EQ(cfg.wsHost, "::1");
  EXPECT_EQ(cfg.httpMaxBodyBytes, 100u);
  EXPECT_EQ(cfg.httpMaxJsonDepth, 4u);
  EXPECT_EQ(cfg.httpMaxPageLength, 10);
  EXPECT_EQ(cfg.httpMaxAnswerBytes, 5000u);
  EXPECT_EQ(cfg.httpMaxConnections, 7u);
  EXPECT_EQ(cfg.httpHeaderTimeout, 2);
  EXPECT_EQ(cfg.httpIdleTimeout, 3);
  EXPECT_EQ(cfg.httpThreads, 1);
  EXPECT_EQ(cfg.loginDelayMs, 0);
  EXPECT_EQ(cfg.loginMaxDelayMs, 60000);
  EXPECT_EQ(cfg.loginAccountBudget, 0);
  EXPECT_EQ(cfg.loginAccountWindow, 30);
  EXPECT_EQ(cfg.metricsToken, "m");
  EXPECT_EQ(cfg.sysInterval, 0);
  EXPECT_EQ(cfg.shutdownTimeout, 7);
  EXPECT_EQ(cfg.messageMaxAgeDays, 30);
  EXPECT_EQ(cfg.messageMaxRowsPerTopic, 1000);
  EXPECT_EQ(cfg.retentionInterval, 60);
  EXPECT_EQ(cfg.maxClientIdLength, 23);
  EXPECT_EQ(cfg.maxTopicLevels, 8);
  EXPECT_EQ(cfg.maxSubscriptions, 0);
  EXPECT_EQ(cfg.maxInflightMessages, 1);
  EXPECT_EQ(cfg.maxQueuedMessages, 0);
  EXPECT_EQ(cfg.maxQueuedBytes, 100u);
  EXPECT_EQ(cfg.publisherPauseMs, 0);
  EXPECT_EQ(cfg.maxConnectPacketSize, 512u);
  EXPECT_EQ(cfg.maxPendingConnectBytes, 4096u);
  EXPECT_EQ(cfg.maxRetainedMessages, 0u);
  EXPECT_EQ(cfg.maxRetainedBytes, 10u);
  EXPECT_EQ(cfg.maxSessionsPerUser, 0);
}

TEST(ParseConfigJSON, LaterDuplicateKeyWinsAndNullKeepsValue) {
  // "port" and "PORT" count as the same key, so the second value replaces the first. A null leaves
  // the field as it was, here the empty string. A negative workerNum passes, and check() keeps it
  // too.
  auto c = config::parseConfigJSON(R"({"port": "1", "PORT": "2", "host": null, "workerNum": -3})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Port, "2");
  EXPECT_EQ((*c)->Host, "");
  EXPECT_EQ((*c)->Worker, -3);
}

TEST(ParseConfigJSON, Refused) {
  // Wrong types, numbers out of range and broken JSON fail in the parser, before check() is
  // involved. Whole numbers must be written as such: 1e3 equals 1000 and is still refused, like
  // 1.5. 9223372036854775808 is one more than a signed 64-bit integer can hold, and 2147483648 one
  // more than a 32-bit one. Several limits are tried just outside both ends, for example
  // streamKeepAlive with 0 and 3601.
  const char* cases[] = {
      "",
      "not json",
      R"({"port": "1"} x)",
      "[]",
      R"("text")",
      R"({"port": 1883})",
      R"({"workerNum": "AUTO"})",
      R"({"workerNum": 1.5})",
      R"({"workerNum": 1e3})",
      R"({"workerNum": 9223372036854775808})",
      R"({"debug": "true"})",
      R"({"wsTLS": 1})",
      R"({"tlsInfo": "x"})",
      R"({"tlsInfo": {"verify": 1}})",
      R"({"tlsInfo": {"certFile": 5}})",
      R"({"plugins": "authlocal"})",
      R"({"plugins": {"auth": 1}})",
      R"({"plugins": {"bridge": true}})",
      R"({"maxPacketSize": 0})",
      R"({"maxPacketSize": -1})",
      R"({"connectTimeout": 0})",
      R"({"retryInterval": "20"})",
      R"({"jwtSecret": 1})",
      R"({"ioThreads": -1})",
      R"({"streamQueueLength": 0})",
      R"({"streamQueueLength": 1000001})",
      R"({"streamQueueBytes": 0})",
      R"({"maxStreams": -1})",
      R"({"streamKeepAlive": 0})",
      R"({"streamKeepAlive": 3601})",
      R"({"httpHost": 1})",
      R"({"wsHost": false})",
      R"({"httpMaxBodyBytes": 0})",
      R"({"httpMaxJsonDepth": 0})",
      R"({"httpMaxPageLength": -1})",
      R"({"httpMaxPageLength": 2147483648})",
      R"({"httpMaxAnswerBytes": 0})",
      R"({"httpMaxConnections": 0})",
      R"({"httpHeaderTimeout": 0})",
      R"({"httpIdleTimeout": "30"})",
      R"({"httpThreads": 2000})",
      R"({"loginDelayMs": -1})",
      R"({"loginMaxDelayMs": 3600001})",
      R"({"loginAccountBudget": -1})",
      R"({"loginAccountWindow": 0})",
      R"({"metricsToken": 1})",
      R"({"sysInterval": -1})",
      R"({"sysInterval": 86401})",
      R"({"shutdownTimeout": 0})",
      R"({"messageMaxAgeDays": -1})",
      R"({"messageMaxRowsPerTopic": -5})",
      R"({"messageMaxRowsPerTopic": 2.5})",
      R"({"retentionInterval": 0})",
      R"({"maxClientIdLength": 0})",
      R"({"maxClientIdLength": 65536})",
      R"({"maxTopicLevels": 0})",
      R"({"maxSubscriptions": -1})",
      R"({"maxInflightMessages": 0})",
      R"({"maxInflightMessages": 65536})",
      R"({"maxQueuedMessages": -1})",
      R"({"maxQueuedBytes": 0})",
      R"({"publisherPauseMs": -1})",
      R"({"publisherPauseMs": 60001})",
      R"({"maxConnectPacketSize": 63})",
      R"({"maxPendingConnectBytes": 0})",
      R"({"maxRetainedMessages": -1})",
      R"({"maxRetainedBytes": -1})",
      R"({"maxSessionsPerUser": -1})",
  };
  for (const char* text : cases) {
    auto c = config::parseConfigJSON(text);
    EXPECT_FALSE(c.ok()) << text;
    // error() is read only after a failure, so a text that is wrongly accepted gives one clear
    // report and the loop goes on.
    if (!c.ok()) {
      EXPECT_FALSE(c.error().message().empty()) << text;
    }
  }
}

// The parser stores plugin names exactly as written and doesn't judge them: keys ignore letter
// case, values keep it. "Local" and "AuthLocal" pass through unchanged, and a wrong name can only
// be noticed where the plugin is made.
TEST(ParseConfigJSON, PluginsAreNamesOnly) {
  struct Case {
    const char* text;
    const char* auth;
    const char* bridge;
  };
  const Case cases[] = {
      {R"({"plugins": {"Auth": "authlocal"}})", "authlocal", ""},
      {R"({"plugins": {"AUTH": "authlocal", "BRIDGE": "local"}})", "authlocal", "local"},
      {R"({"plugins": {"bridge": "local"}})", "", "local"},
      {R"({"plugins": {"bridge": "Local"}})", "", "Local"},  // resolved exactly by NewBridgeMQ
      {R"({"plugins": {"auth": "AuthLocal"}})", "AuthLocal", ""},
      {R"({"plugins": {"auth": "none", "other": 5}})", "none", ""},
      {R"({"plugins": {}})", "", ""},
      {R"({"plugins": null})", "", ""},
  };
  for (const Case& c : cases) {
    auto cfg = config::parseConfigJSON(c.text);
    ASSERT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().message();
    EXPECT_EQ((*cfg)->Plugins.Auth, c.auth) << c.text;
    EXPECT_EQ((*cfg)->Plugins.Bridge, c.bridge) << c.text;
  }
  // The value of "plugins" must be an object or null, and the names in it must be strings.
  for (const char* bad : {R"({"plugins": "authlocal"})", R"({"plugins": {"auth": 5}})", R"({"plugins": [1]})"}) {
    EXPECT_FALSE(config::parseConfigJSON(bad).ok()) << bad;
  }
}

// Decoding a file that names plugins makes none: no provider reads its rules, no bridge opens
// the database (the working directory has neither the rule file nor data/).
TEST(LoadConfig, NamingPluginsHasNoSideEffects) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("tarq-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  { std::ofstream(dir / "c.json") << R"({"port": "1", "plugins": {"auth": "authfile", "bridge": "local"}})"; }
  auto cfg = config::LoadConfig("c.json");
  // The result is stored now because the directory is deleted before the expectations run.
  const bool dbMade = fs::exists(dir / "data");
  // The old working directory comes back before the deletion and before the first ASSERT. A failed
  // ASSERT leaves the test at once, and later tests would then start in a directory that no longer
  // exists.
  fs::current_path(old);
  fs::remove_all(dir);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Plugins.Auth, "authfile");
  EXPECT_EQ((*cfg)->Plugins.Bridge, "local");
  EXPECT_FALSE(dbMade);
}

// ---------------------------------------------------------------------------------------
// check() and DefaultConfig()

std::mutex logMu;
// Lines collected by captureLog since the last LogCapture was made. They are global because the
// sink is passed as a plain function, which can't carry state of its own.
std::vector<std::string> logLines;
// Copies the text, since a string_view doesn't own it. The mutex lets lines arrive from several
// threads.
void captureLog(std::string_view l) {
  std::lock_guard lk(logMu);
  logLines.emplace_back(l);
}

// Redirects the logger into logLines for the length of a scope. Two of these must not overlap: the
// lines and the sink are shared, so a second one would clear the first one's lines, and its end
// would remove the sink for both.
struct LogCapture {
  LogCapture() {
    logLines.clear();
    logger::SetSinkForTest(&captureLog);
  }
  ~LogCapture() { logger::SetSinkForTest(nullptr); }
  // Parses each captured line as JSON. A line that isn't JSON makes parse throw, which fails the
  // test.
  std::vector<nlohmann::json> entries() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : logLines) out.push_back(nlohmann::json::parse(l));
    return out;
  }
};

// check() changes the object as well as judging it. It replaces a worker count of 0 by 1024, and
// gives a host to a listener that has a port but no host.
TEST(Check, Completion) {
  config::Config c;
  c.Worker = 0;
  c.Port = "1883";
  ASSERT_FALSE(c.check());
  EXPECT_EQ(c.Worker, 1024);
  EXPECT_EQ(c.Host, "0.0.0.0");

  config::Config neg;
  neg.Worker = -3;
  ASSERT_FALSE(neg.check());
  // Only zero is replaced; a negative count is kept.
  EXPECT_EQ(neg.Worker, -3);
  EXPECT_EQ(neg.Host, "") << "no port, no host";

  config::Config kept;
  kept.Port = "1";
  kept.Host = "127.0.0.1";
  kept.TlsPort = "8883";
  kept.TlsHost = "127.0.0.2";
  // With a TLS port set, both file names must be present. Nothing here creates files called "c"
  // and "k", so check() looks at the names and leaves opening the files to NewTLSConfig.
  kept.TlsInfo.CertFile = "c";
  kept.TlsInfo.KeyFile = "k";
  ASSERT_FALSE(kept.check());
  EXPECT_EQ(kept.Host, "127.0.0.1");
  EXPECT_EQ(kept.TlsHost, "127.0.0.2");

  config::Config tls;
  tls.TlsPort = "8883";
  tls.TlsInfo.CertFile = "c";
  tls.TlsInfo.KeyFile = "k";
  ASSERT_FALSE(tls.check());
  // The TLS listener gets its host by the same rule as the plain one.
  EXPECT_EQ(tls.TlsHost, "0.0.0.0");
}

TEST(Check, WebSocketPathAndSecureWebSocket) {
  config::Config ws;
  ws.WsPort = "8083";
  ASSERT_FALSE(ws.check());
  EXPECT_EQ(ws.WsPath, "/mqtt");

  // A path that was given stays as written, including the slash at its end.
  config::Config own;
  own.WsPort = "8083";
  own.WsPath = "/x/";
  ASSERT_FALSE(own.check());
  EXPECT_EQ(own.WsPath, "/x/");

  config::Config none;
  ASSERT_FALSE(none.check());
  EXPECT_EQ(none.WsPath, "") << "no endpoint, no path";

  // A WebSocket listener over TLS needs a certificate and a key even when there is no TLS port.
  // The key is missing here, so the check fails.
  config::Config wss;
  wss.WsPort = "8084";
  wss.WsTLS = true;
  wss.TlsInfo.CertFile = "c.pem";
  util::Error err = wss.check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "tls配置错误，没有证书或密钥文件");
  EXPECT_EQ(wss.TlsHost, "") << "no TLS listener";

  config::Config unusedTls;  // WsTLS without a WebSocket port asks for nothing
  unusedTls.WsTLS = true;
  EXPECT_FALSE(unusedTls.check());
}

TEST(Check, TlsWithoutCertificateOrKey) {
  // Round 0 sets only the certificate and round 1 only the key, so each is missing once. Both give
  // the same message.
  for (int missing = 0; missing < 2; ++missing) {
    LogCapture cap;
    config::Config c;
    c.TlsPort = "8883";
    (missing ? c.TlsInfo.KeyFile : c.TlsInfo.CertFile) = "x.pem";
    util::Error err = c.check();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "tls配置错误，没有证书或密钥文件");
    EXPECT_TRUE(cap.entries().empty()) << "check() reports by its result alone";
  }
}

// These defaults differ from those of the options: the HTTP port is empty here, while the command
// line starts with "8080".
TEST(DefaultConfig, Values) {
  config::Config c = config::DefaultConfig();
  EXPECT_EQ(c.Worker, 1024);
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, "1883");
  EXPECT_EQ(c.HttpPort, "");
  EXPECT_EQ(c.TlsPort, "");
  EXPECT_EQ(c.WsPort, "");
  EXPECT_FALSE(c.Debug);
}

// ---------------------------------------------------------------------------------------
// ConfigureConfig with files, in a temporary working directory

class ConfigureConfigTest : public ::testing::Test {
 protected:
  // Makes the temporary directory the working directory, so the relative names in the tests, such
  // as "-c ok.json", resolve there. SetProd() starts each test from the same logger state.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tarq-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    logger::SetProd();
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left without a valid working
    // directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
    logger::SetProd();
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before ConfigureConfig reads it.
  static void write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }
  fs::path old_, dir_;
};

// The settings of a Run decision; fails the test for any other.
std::shared_ptr<config::Config> runConfig(const config::Decision& d) {
  // After a wrong action the test goes on with an empty configuration instead of a null pointer,
  // so the caller's dereferences give failed expectations and not a crash.
  EXPECT_EQ(d.action, config::Decision::Action::Run) << d.error.message();
  return d.config ? d.config : std::make_shared<config::Config>();
}

// A configuration file replaces the options as a whole; the two are not merged field by field. "-w
// 7" and "-hp 9" are lost although the file doesn't mention them. The worker count of 1024 and the
// host come from check(), which runs on the decoded file.
TEST_F(ConfigureConfigTest, FileReplacesOptions) {
  write("with_port.json", R"({"port": "2000"})");
  auto c = runConfig(config::ConfigureConfig({"-p", "1884", "-w", "7", "-hp", "9", "-c", "with_port.json"}));
  EXPECT_EQ(c->Port, "2000");
  EXPECT_EQ(c->Host, "0.0.0.0");
  EXPECT_EQ(c->Worker, 1024);
  EXPECT_EQ(c->HttpPort, "") << "fields missing from the file are empty";

  write("no_port.json", R"({"httpPort": "8080"})");
  c = runConfig(config::ConfigureConfig({"-p", "1884", "--config=no_port.json"}));
  // The port 1884 from the command line doesn't fill the gap, and without a port check() sets no
  // host either.
  EXPECT_EQ(c->Port, "") << "no plain listener";
  EXPECT_EQ(c->Host, "");
}

TEST_F(ConfigureConfigTest, WithoutFileTheOptionDefaults) {
  auto c = runConfig(config::ConfigureConfig({"-p", "1884", "-ws", "8083"}));
  EXPECT_EQ(c->Port, "1884");
  // Without a file the option defaults stay in force, so HTTP is on at 8080 here, whereas a file
  // has to name the port to enable it.
  EXPECT_EQ(c->HttpPort, "8080");
  EXPECT_EQ(c->Worker, 1024);
  EXPECT_EQ(c->WsPort, "8083");
  EXPECT_FALSE(c->Debug);
}

// Decoding leaves the logger alone: the debug switch is a value for main to act on.
TEST_F(ConfigureConfigTest, DebugFlagOverridesFile) {
  write("quiet.json", R"({"port": "1", "debug": false})");
  // The presence of -D is what counts, not its value: "-D=false" still switches debug on over the
  // file's false. The parser records this in debugGiven, apart from the -d option.
  for (const char* d : {"-D", "-D=false", "--D=0"}) {
    LogCapture cap;
    auto c = runConfig(config::ConfigureConfig({"-c", "quiet.json", d}));
    EXPECT_TRUE(c->Debug) << d;
    // The switch is set in the result, yet the logger still has its debug level off.
    EXPECT_FALSE(logger::Get().Enabled(logger::Level::Debug)) << d;
    EXPECT_TRUE(cap.entries().empty());
  }
  write("loud.json", R"({"debug": true})");
  auto c = runConfig(config::ConfigureConfig({"-c", "loud.json"}));
  EXPECT_TRUE(c->Debug);
  EXPECT_FALSE(logger::Get().Enabled(logger::Level::Debug));
}

// A named file is read, parsed and checked before -h is considered, wherever -h stands among the
// arguments. A broken file is therefore reported even when help was asked for.
TEST_F(ConfigureConfigTest, FileErrorsComeBeforeHelp) {
  struct Case {
    std::string file, text;  // text empty: the file is not written
    std::vector<std::string> args;
    std::string logMessage;
    bool logErrorField;
    std::string errorPart;
  };
  // Read and parse failures have a fixed log message with the detail in a separate error, hence
  // the true flag. When check() fails, its text is itself the message and there is no extra error
  // field.
  const Case cases[] = {
      {"missing.json", "", {"-h", "-c", "missing.json"}, "读取配置文件错误: ", true, "missing.json"},
      {"bad.json", R"({"port": 1883})", {"-c", "bad.json", "-h"}, "解析配置文件错误: ", true, "port"},
      {"tls.json",
       R"({"tlsPort": "8883", "tlsInfo": {"certFile": "c.pem"}})",
       {"-c", "tls.json"},
       "tls配置错误，没有证书或密钥文件",
       false,
       "tls配置错误，没有证书或密钥文件"},
  };
  for (const Case& c : cases) {
    if (!c.text.empty()) write(c.file, c.text);
    LogCapture cap;
    // The capture is already in place at this point, so any line logged during the decision would
    // be caught.
    const config::Decision d = config::ConfigureConfig(c.args);
    EXPECT_EQ(d.action, config::Decision::Action::ConfigError) << c.file;
    EXPECT_EQ(d.logMessage, c.logMessage) << c.file;
    EXPECT_EQ(d.logErrorField, c.logErrorField) << c.file;
    EXPECT_NE(d.error.message().find(c.errorPart), std::string::npos) << d.error.message();
    EXPECT_FALSE(d.config);
    EXPECT_TRUE(cap.entries().empty()) << "nothing is logged while deciding";
  }
}

// The whole command line is parsed before a flag is acted on, so "-h -nope" is a usage error and
// not help. With both -h and -v given, help wins. None of these outcomes carries a configuration,
// not even when the named file is valid.
TEST_F(ConfigureConfigTest, HelpVersionAndUsageErrors) {
  using A = config::Decision::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string error;
  };
  // This is the one file in the directory; the count at the end relies on it.
  write("ok.json", R"({"port": "1"})");
  const Case cases[] = {
      {{"-h"}, A::Help, ""},
      {{"--help", "-p", "1"}, A::Help, ""},
      {{"-c", "ok.json", "-h"}, A::Help, ""},
      {{"--version"}, A::Version, ""},
      {{"-v"}, A::Version, ""},
      {{"-h", "-v"}, A::Help, ""},
      {{"-w", "AUTO"}, A::UsageError, "invalid value \"AUTO\" for flag -w: invalid syntax"},
      {{"-nope"}, A::UsageError, "flag provided but not defined: -nope"},
      {{"-p"}, A::UsageError, "flag needs an argument: -p"},
      {{"-h", "-nope"}, A::UsageError, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    const config::Decision d = config::ConfigureConfig(c.args);
    EXPECT_EQ(d.action, c.action) << c.args[0];
    EXPECT_EQ(d.error.message(), c.error) << c.args[0];
    EXPECT_FALSE(d.config) << c.args[0];
    EXPECT_TRUE(cap.entries().empty());
  }
  // Nothing but the named configuration file is read or made.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::current_path()), fs::directory_iterator{}), 1);
}

// The help text names every option the parser accepts.
TEST(HelpText, NamesEveryOption) {
  const std::string& h = config::helpText();
  for (const char* name :
       {"-w,",      "--worker", "--host",   "-p,", "--port",  "-hp,", "--httpport", "-wsp,",  "--wspath", "-ws,",
        "--wsport", "-c,",      "--config", "-d,", "--debug", "-D ",  "-h,",        "--help", "-v,",      "--version"})
    EXPECT_NE(h.find(name), std::string::npos) << name;
  EXPECT_EQ(config::versionText(), "tarq 2.0\n");
}

// ---------------------------------------------------------------------------------------
// TLS material

class TLSTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because starting openssl for each test would be slow. It creates a
  // CA, a client certificate signed by it, and two self-signed certificates, srv and other, that
  // the CA has nothing to do with.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tarq-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // -nodes leaves the private keys unencrypted, so loading them never asks for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The commands are joined by "&&", so the first failure stops the chain and gives a non-zero
    // status. The order matters: the client certificate can be signed only after the CA and the
    // client's request exist.
    std::string cmds = "cd " + d + " && " + "openssl req -x509" + ec +
                       "-keyout ca.key -out ca.pem -subj /CN=tarq-test-ca -days 2 && " + "openssl req -x509" + ec +
                       "-keyout srv.key -out srv.pem -subj /CN=localhost -days 2 && " + "openssl req" + ec +
                       "-keyout cl.key -out cl.csr -subj /CN=client && " +
                       "openssl x509 -req -in cl.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cl.pem -days 2 && " +
                       "openssl req -x509" + ec + "-keyout other.key -out other.pem -subj /CN=other -days 2";
    // The parentheses group the chain so that the redirection silences all the commands, not just
    // the last one.
    ok_ = std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) == 0;
    std::ofstream(dir_ / "garbage.pem") << "not a certificate\n";
    // A CA file with an unrelated PEM block first: only certificates count.
    std::ifstream key(dir_ / "ca.key"), ca(dir_ / "ca.pem");
    std::ofstream mixed(dir_ / "mixed.pem");
    // The private key comes first and the certificate after it, so a loader that gave up at the
    // first PEM block would find no certificate.
    mixed << key.rdbuf() << ca.rdbuf();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without the tool
    // reports skipped tests and not failures.
    if (!ok_) GTEST_SKIP() << "openssl command line tool not available";
  }
  static std::string p(const char* name) { return (dir_ / name).string(); }
  // Builds the TLS settings from file names inside the test directory. An empty name stays empty;
  // joined with the directory it would become a path and look like a given file.
  static config::TLSInfo info(const char* cert, const char* key, const char* ca = "", bool verify = false) {
    config::TLSInfo t;
    t.CertFile = cert[0] ? p(cert) : "";
    t.KeyFile = key[0] ? p(key) : "";
    t.CaFile = ca[0] ? p(ca) : "";
    t.Verify = verify;
    return t;
  }
  // Static because googletest makes a new fixture object for each test, while the directory and
  // the result of its setup are shared by the suite.
  static inline fs::path dir_;
  static inline bool ok_ = false;
};

// Failures of the certificate or key carry a common prefix; a CA file has messages of its own, one
// for a file that can't be opened and one for a file without a certificate. In the last case the
// CA file holds just a private key, which is valid PEM but no certificate.
TEST_F(TLSTest, Errors) {
  const std::string pair = "解析X509证书/密钥对时出错: ";
  struct Case {
    config::TLSInfo info;
    std::string prefix;
  };
  const Case cases[] = {
      {info("nope.pem", "srv.key"), pair + "open "},
      {info("srv.pem", "nope.key"), pair + "open "},
      {info("garbage.pem", "srv.key"), pair},
      {info("srv.pem", "garbage.pem"), pair},
      {info("srv.pem", "other.key"), pair},  // key of another certificate
      {info("srv.pem", "srv.key", "nope.pem", true), "open "},
      {info("srv.pem", "srv.key", "garbage.pem", true), "无法解析根ca证书"},
      {info("srv.pem", "srv.key", "srv.key", true), "无法解析根ca证书"},
  };
  for (const Case& c : cases) {
    auto ctx = config::NewTLSConfig(c.info);
    ASSERT_FALSE(ctx.ok()) << c.info.CertFile << " " << c.info.KeyFile << " " << c.info.CaFile;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open because it depends on the system or on OpenSSL.
    EXPECT_EQ(ctx.error().message().rfind(c.prefix, 0), 0u) << ctx.error().message();
  }
}

// An in-memory handshake between a server made by NewTLSConfig and a client; true when both
// sides complete it.
bool handshake(SSL_CTX* serverCtx, const char* clientCert, const char* clientKey, int clientMaxVersion = 0) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Zero means that the client has no upper limit on the protocol version.
  if (clientMaxVersion) SSL_CTX_set_max_proto_version(cctx, clientMaxVersion);
  if (clientCert) {
    SSL_CTX_use_certificate_file(cctx, clientCert, SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(cctx, clientKey, SSL_FILETYPE_PEM);
  }
  SSL* s = SSL_new(serverCtx);
  SSL* c = SSL_new(cctx);
  BIO *sb = nullptr, *cb = nullptr;
  // The two BIOs are joined: what is written to one can be read from the other, with no socket
  // involved. Size 0 selects OpenSSL's default buffer size.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  // The same BIO serves for reading and writing, and the SSL object takes it over. SSL_free
  // therefore releases it later, and the BIOs must not be freed separately.
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool sDone = false, cDone = false, failed = false;
  // Both ends share one thread, so they take turns until both finish or one fails. The client goes
  // first because it sends the first TLS message. The limit of 50 rounds ends a handshake that
  // stalls, which then counts as not completed.
  for (int i = 0; i < 50 && !(sDone && cDone) && !failed; ++i) {
    if (!cDone) {
      // WANT_READ just means that the other side has to act first. Any other error counts as a
      // failure, including WANT_WRITE, which a full pair buffer would cause.
      int r = SSL_do_handshake(c);
      if (r == 1) cDone = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!sDone) {
      int r = SSL_do_handshake(s);
      if (r == 1) sDone = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  // TLS 1.3: the server's verdict on the client certificate reaches the client after its
  // handshake finished; a read makes it show.
  if (!failed && sDone && cDone) {
    char buf[1];
    // One byte goes from client to server, so success also means that the finished connection
    // carries data.
    SSL_write(c, "x", 1);
    failed = SSL_read(s, buf, 1) != 1;
  }
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(cctx);
  // A refused handshake leaves entries in OpenSSL's error queue for this thread. SSL_get_error
  // looks at that queue, so leftovers could spoil the next handshake.
  ERR_clear_error();
  return sDone && cDone && !failed;
}

TEST_F(TLSTest, ServerWithoutClientCertificates) {
  auto ctx = config::NewTLSConfig(info("srv.pem", "srv.key"));
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  // The raw pointer is borrowed from the context object, so ctx has to stay alive for as long as
  // raw is used.
  SSL_CTX* raw = (*ctx)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(raw), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(raw), SSL_VERIFY_NONE);
  EXPECT_TRUE(handshake(raw, nullptr, nullptr));
  // Capping the client at TLS 1.2 tests the lowest version the server accepts; without the cap the
  // two sides may agree on a newer one.
  EXPECT_TRUE(handshake(raw, nullptr, nullptr, TLS1_2_VERSION));
  EXPECT_FALSE(handshake(raw, nullptr, nullptr, TLS1_1_VERSION)) << "below TLS 1.2";
}

TEST_F(TLSTest, VerifiedClientCertificates) {
  // Both CA files must behave alike: the private key in front of the certificate in mixed.pem is
  // passed over.
  for (const char* ca : {"ca.pem", "mixed.pem"}) {
    auto ctx = config::NewTLSConfig(info("srv.pem", "srv.key", ca, true));
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    SSL_CTX* raw = (*ctx)->native_handle();
    // SSL_VERIFY_PEER alone would ask for a certificate but still let in a client that sends none;
    // the second flag makes that an error.
    EXPECT_EQ(SSL_CTX_get_verify_mode(raw), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    // The client doesn't verify the server here, as a new OpenSSL client context has verification
    // off. The outcome depends on the client's certificate alone.
    EXPECT_TRUE(handshake(raw, p("cl.pem").c_str(), p("cl.key").c_str())) << ca;
    EXPECT_FALSE(handshake(raw, nullptr, nullptr)) << "no client certificate";
    EXPECT_FALSE(handshake(raw, p("other.pem").c_str(), p("other.key").c_str())) << "not signed by the CA";
  }
}

}  // namespace
