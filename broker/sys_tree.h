// The broker's statistics on $SYS topics, as mosquitto publishes them: every sysInterval
// seconds a retained message on each of
//
//   $SYS/broker/version                      "tarq version 2.0" (once, at start)
//   $SYS/broker/uptime                       "<seconds> seconds"
//   $SYS/broker/clients/connected            clients connected now
//   $SYS/broker/clients/maximum              the most connected at once since the start
//   $SYS/broker/clients/mqtt5                clients connected now that speak MQTT 5
//   $SYS/broker/messages/received            PUBLISH packets accepted from clients
//   $SYS/broker/messages/sent                PUBLISH packets written to clients
//   $SYS/broker/bytes/received, .../sent     MQTT bytes read and written
//   $SYS/broker/retained messages/count      retained messages held
//   $SYS/broker/subscriptions/count          subscriptions in the tree
//   $SYS/broker/load/messages/received/1min  (and 5min, 15min; also load/messages/sent,
//   $SYS/broker/load/bytes/received, load/bytes/sent and load/connections): moving averages of
//                                            the rate per minute over 1, 5 and 15 minutes
//
// They go out like the presence notifications (Broker::PublishMessage: matched against the
// subscription tree, QoS 0, never offered to the bridge) and are also kept as the topics'
// retained messages. A client reaches them only through a subscription the gate allowed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace broker {

class Broker;

// A moving average of a rate per minute over 1, 5 and 15 minutes, updated once per interval
// with the count since the last update: load += (rate - load) * (1 - exp(-dt / window)).
class loadAverage {
 public:
  void update(std::uint64_t total, double seconds);
  const std::array<double, 3>& values() const { return load_; }

 private:
  bool started_ = false;
  std::uint64_t last_ = 0;
  std::array<double, 3> load_{};
};

class SysTree {
 public:
  // Publishes at once and then every interval until Stop or destruction.
  SysTree(std::weak_ptr<Broker> b, std::chrono::seconds interval);
  ~SysTree();
  SysTree(const SysTree&) = delete;
  SysTree& operator=(const SysTree&) = delete;

  void Stop();

  // The messages of one round: topic and payload (the version only in the first).
  std::vector<std::pair<std::string, std::string>> round(Broker& b, bool first, double seconds);

 private:
  void run();
  void publish(Broker& b, const std::string& topic, const std::string& payload);

  std::weak_ptr<Broker> broker_;
  const std::chrono::seconds interval_;
  std::size_t maxClients_ = 0;
  loadAverage received_, sent_, bytesIn_, bytesOut_, connections_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// "12.34": two decimals, as the load topics carry them.
std::string twoDecimals(double v);

}  // namespace broker
