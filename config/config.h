// The broker's settings: command-line options or a JSON configuration file, decoded into plain
// values. Nothing here opens a file other than the configuration file or starts anything: the
// plugins named in the file are made by the caller afterwards (main), in the order of start-up.
#pragma once

#include "util/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace config {

struct TLSInfo {
  bool Verify = false;
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
};

// The plugins the configuration file names ("plugins": {"auth": ..., "bridge": ...}): an
// authentication provider for auth::NewAuth and a bridge for bridge::NewBridgeMQ. Empty: none.
struct NamedPlugins {
  std::string Auth;
  std::string Bridge;
};

// The link that makes several brokers one cluster over NATS JetStream (see cluster/). Without
// servers there is no cluster: nothing is started and nothing changes.
struct ClusterConfig {
  std::vector<std::string> servers;              // "servers": NATS URLs, e.g. "nats://10.0.0.1:4222"
  std::string node;                              // "node": this broker's name, unique in the cluster
  int replicas = 3;                              // "replicas": copies of the shared message log (1 to 5)
  std::string stream = "tarq";                   // "stream": name of the log (JetStream stream)
  std::int64_t maxBytes = 1024LL * 1024 * 1024;  // "maxBytes": size of the log; the oldest go first
  std::int64_t maxMessages = 0;                  // "maxMessages": messages in the log; 0: no bound
  std::int64_t maxAgeSeconds = 24 * 3600;        // "maxAgeSeconds": how long a message stays; 0: forever
  int publishWindow = 1024;     // "publishWindow": QoS 1/2 messages sent to the log, not yet acknowledged
  int connectTimeoutMs = 5000;  // "connectTimeoutMs": the first connection to NATS at start
  bool enabled() const { return !servers.empty(); }
};

struct Config {
  std::int64_t Worker = 0;
  std::string HttpPort;
  std::string Host;
  std::string Port;
  std::string TlsHost;
  std::string TlsPort;
  std::string WsPath;
  std::string WsPort;
  bool WsTLS = false;
  TLSInfo TlsInfo;
  bool Debug = false;
  NamedPlugins Plugins;

  // Settings beyond the option table. A configuration file that leaves them out keeps these
  // defaults.
  std::size_t maxPacketSize = 16 * 1024 * 1024;       // "maxPacketSize", bytes
  int connectTimeout = 10;                            // "connectTimeout", seconds
  std::size_t maxClientQueueBytes = 8 * 1024 * 1024;  // "maxClientQueueBytes"
  int retryInterval = 20;                             // "retryInterval", seconds
  std::string jwtSecret;                              // "jwtSecret"; TARQ_JWT_SECRET otherwise
  int ioThreads = 0;                                  // "ioThreads"; 0: one per core
  int workerThreads = 0;                              // "workerThreads"; 0: one per core, two with plugins
  // The HTTP API's live message streams (GET /api/v2/stream).
  std::size_t streamQueueLength = 1000;            // "streamQueueLength": messages queued per stream
  std::size_t streamQueueBytes = 4 * 1024 * 1024;  // "streamQueueBytes": topic and payload bytes per stream
  int maxStreams = 64;                             // "maxStreams": streams open at once
  int maxStreamsPerUser = 8;                       // "maxStreamsPerUser": streams one account holds
  int streamKeepAlive = 15;                        // "streamKeepAlive": seconds of quiet before a keep-alive
  // The HTTP port (see httpsvr::Limits): listen address, bounds and the login slow-down.
  std::string httpHost;                              // "httpHost"; empty: every interface
  std::string wsHost;                                // "wsHost"; empty: every interface
  std::size_t httpMaxBodyBytes = 1024 * 1024;        // "httpMaxBodyBytes"
  std::size_t httpMaxJsonDepth = 32;                 // "httpMaxJsonDepth"
  std::int32_t httpMaxPageLength = 1000;             // "httpMaxPageLength", rows
  std::size_t httpMaxAnswerBytes = 8 * 1024 * 1024;  // "httpMaxAnswerBytes"
  std::size_t httpMaxConnections = 512;              // "httpMaxConnections"
  std::size_t httpMaxConnectionsPerAddress = 64;     // "httpMaxConnectionsPerAddress"
  int httpHeaderTimeout = 10;                        // "httpHeaderTimeout", seconds
  int httpIdleTimeout = 30;                          // "httpIdleTimeout", seconds
  int httpThreads = 0;                               // "httpThreads"; 0: four, or one per core beyond
  int loginDelayMs = 250;                            // "loginDelayMs"; 0: no slow-down
  int loginMaxDelayMs = 4000;                        // "loginMaxDelayMs"
  int loginAccountBudget = 20;                       // "loginAccountBudget", failures per account; 0: none
  int loginAccountWindow = 600;                      // "loginAccountWindow", seconds the budget refills over
  int tokenHours = 12;                               // "tokenHours": lifetime of an API token
  int tokenStayDays = 30;                            // "tokenStayDays": with "stay signed in"
  std::string metricsToken;                          // "metricsToken"; empty: GET /metrics needs no token
  std::vector<std::string> httpAllowedOrigins;       // "httpAllowedOrigins": pages allowed to call the API (CORS)
  std::vector<std::string> httpAllowedHosts;         // "httpAllowedHosts": Host names served; empty: any
  int sysInterval = 10;                              // "sysInterval", seconds between $SYS statistics; 0: none
  int shutdownTimeout = 5;                           // "shutdownTimeout", seconds a clean stop may take
  int messageMaxAgeDays = 0;                         // "messageMaxAgeDays"; 0: stored messages never age out
  int messageMaxRowsPerTopic = 0;                    // "messageMaxRowsPerTopic"; 0: no limit per topic
  int retentionInterval = 600;                       // "retentionInterval", seconds between retention runs
  // What one client may make the broker hold (see README, Settings).
  int maxClientIdLength = 256;                   // "maxClientIdLength", bytes of a client identifier
  int maxTopicLevels = 128;                      // "maxTopicLevels", of a filter or topic name
  int maxSubscriptions = 1000;                   // "maxSubscriptions", per client; 0: no bound
  int maxInflightMessages = 64;                  // "maxInflightMessages", QoS 1/2 sent, not acknowledged
  int maxQueuedMessages = 1000;                  // "maxQueuedMessages", waiting behind them
  std::size_t maxQueuedBytes = 8 * 1024 * 1024;  // "maxQueuedBytes", of both together
  int publisherPauseMs = 1000;  // "publisherPauseMs": longest a publisher waits for a congested subscriber; 0: never
  std::size_t maxConnectPacketSize = 65536;               // "maxConnectPacketSize", declared CONNECT length
  std::size_t maxPendingConnectBytes = 32 * 1024 * 1024;  // "maxPendingConnectBytes", held before CONNECTs end
  std::size_t maxRetainedMessages = 100000;               // "maxRetainedMessages"; 0: no bound
  std::size_t maxRetainedBytes = 64 * 1024 * 1024;        // "maxRetainedBytes", topics and payloads; 0: no bound
  int maxSessionsPerUser =
      1000;  // "maxSessionsPerUser", persistent sessions of one user (with a provider); 0: no bound
  // State that outlives a connection and a restart.
  bool persistence = true;                     // "persistence": retained messages and sessions in data/state.db
  int persistenceInterval = 1000;              // "persistenceInterval": ms a change may wait before it is written
  bool queueQos0 = false;                      // "queueQos0": queue QoS 0 messages for offline sessions too
  std::int64_t sessionExpiry = 7 * 24 * 3600;  // "sessionExpiry": seconds an offline session is kept; 0: forever
  bool wildcardsMatchDollar = true;  // "wildcardsMatchDollar": false: "#" and "+" first do not match "$..." names
  // MQTT 5.
  int maxKeepAlive = 0;        // "maxKeepAlive": seconds; a longer (or no) keep alive of a v5 client is capped; 0: none
  int receiveMaximum = 1024;   // "receiveMaximum": QoS 2 messages a v5 client may have unreleased at once
  int topicAliasMaximum = 16;  // "topicAliasMaximum": topic aliases a v5 client may set up; 0: none
  bool reasonStrings = true;   // "reasonStrings": Reason Strings in what is sent to v5 clients
  ClusterConfig cluster;       // "cluster"; also --cluster, --cluster-node, --cluster-replicas

  // Completes the record (a worker count of 0, the listen addresses of configured ports, the
  // WebSocket path) and validates it; the error is for the caller to report.
  util::Error check();
};

// Workers of the worker pool when neither an option nor the file says (or says 0).
inline constexpr std::int64_t kDefaultWorkers = 1024;

// The WebSocket endpoint's path when a port is set without one: the path MQTT clients use by
// default.
inline constexpr const char* kDefaultWsPath = "/mqtt";

// The settings NewBroker uses when given none.
Config DefaultConfig();

// What the command line asks of the process, decided without side effects: nothing is
// printed, logged or ended here, and no file but the configuration file is read.
struct Decision {
  enum class Action {
    Run,          // start with `config`
    Help,         // print helpText() and end with status 0
    Version,      // print versionText() and end with status 0
    UsageError,   // print `error` and the help text to standard error, end with kUsageStatus
    ConfigError,  // log `logMessage` (with `error` as its field unless logErrorField is false),
                  // then end the start as any start-up failure does
  };
  Action action = Action::Run;
  std::shared_ptr<Config> config;  // Run
  util::Error error;               // UsageError, ConfigError
  std::string logMessage;          // ConfigError
  bool logErrorField = true;       // ConfigError
};

// The exit status after an unknown option or a malformed value.
inline constexpr int kUsageStatus = 2;

// Decides from the command line (arguments after the program name) and the configuration
// file it names. A file that cannot be read or decoded wins over --help.
Decision ConfigureConfig(const std::vector<std::string>& args);

// Reads and decodes a configuration file; the error says what failed, the caller logs it.
util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& filename);

// The command line as parsed, before a configuration file is read. cfg holds the option
// defaults overwritten by the options given.
struct CommandLine {
  Config cfg;
  std::string configFile;   // "config" or "c"
  bool help = false;        // "h" or "help"
  bool version = false;     // "v" or "version"
  bool debugGiven = false;  // "D" appeared, whatever its value
};
// Parses the options after the program name. The error is the parser's one-line message.
util::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// Decodes the text of a configuration file (the decoding step of LoadConfig).
util::Result<std::shared_ptr<Config>> parseConfigJSON(const std::string& text);

// The help text: every option the parser accepts.
const std::string& helpText();
// The line --version prints.
const std::string& versionText();

}  // namespace config
