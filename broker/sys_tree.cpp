/*
 * Runs one background thread that, once per interval, reads the broker's counters, turns them into
 * topic and payload pairs and publishes each pair as a retained QoS 0 message. The constructor
 * starts the thread and Stop ends it. The broker is held weakly and locked for one round at a
 * time, so the thread does not keep it alive between rounds. mu_ guards stop_ alone: maxClients_
 * and the averages change in round without a lock, so round must not run on two threads at once.
 */
#include "broker/sys_tree.h"

#include "broker/client.h"

#include "broker/broker.h"
#include "broker/registry.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "logger/logger.h"
#include "net/connection.h"

#include <cmath>
#include <cstdio>

namespace broker {

namespace {

auto& log = logger::Get();

constexpr const char* kVersion = "tarq version 2.0";
constexpr double kWindows[3] = {60, 300, 900};  // seconds
constexpr const char* kWindowNames[3] = {"1min", "5min", "15min"};

}  // namespace

std::string twoDecimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Example: a total going from 100 to 160 in 30 seconds is 120 per minute. For the 60-second window
// keep is exp(-0.5), about 0.61, so a load of 0 rises to about 47.
void loadAverage::update(std::uint64_t total, double seconds) {
  if (!started_) {
    // The first round only takes the count as it stands; the rates start from the next.
    started_ = true;
    last_ = total;
    return;
  }
  // Avoids a division by zero; last_ stays, so the count carries over to the next update.
  if (seconds <= 0) return;
  const double perMinute = static_cast<double>(total - last_) * 60.0 / seconds;
  last_ = total;
  for (std::size_t i = 0; i < load_.size(); ++i) {
    const double keep = std::exp(-seconds / kWindows[i]);
    load_[i] = perMinute + keep * (load_[i] - perMinute);
  }
}

SysTree::SysTree(std::weak_ptr<Broker> b, std::chrono::seconds interval) : broker_(std::move(b)), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

SysTree::~SysTree() { Stop(); }

// stop_ is set under mu_ so that the thread cannot miss the wake-up between testing it and going
// to sleep. A thread cannot join itself, hence the id check; joinable lets a later Stop, such as
// the destructor's, pass.
void SysTree::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<std::pair<std::string, std::string>> SysTree::round(Broker& b, bool first, double seconds) {
  std::vector<std::pair<std::string, std::string>> out;
  if (first) out.emplace_back("$SYS/broker/version", kVersion);
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - b.stats.started).count();
  const std::size_t connected = b.clients->Size();
  maxClients_ = std::max(maxClients_, connected);
  const std::uint64_t received = stats::messagesReceived();
  const std::uint64_t sent = stats::messagesSent();
  const net::TrafficTotals traffic = net::Totals();

  out.emplace_back("$SYS/broker/uptime", std::to_string(uptime) + " seconds");
  out.emplace_back("$SYS/broker/clients/connected", std::to_string(connected));
  out.emplace_back("$SYS/broker/clients/maximum", std::to_string(maxClients_));
  std::size_t v5 = 0;
  b.clients->Range([&v5](const std::string&, const ClientRegistry::ClientPtr& c) {
    if (c->info.protocolVersion == 5) ++v5;
    return true;
  });
  out.emplace_back("$SYS/broker/clients/mqtt5", std::to_string(v5));
  out.emplace_back("$SYS/broker/messages/received", std::to_string(received));
  out.emplace_back("$SYS/broker/messages/sent", std::to_string(sent));
  out.emplace_back("$SYS/broker/bytes/received", std::to_string(traffic.bytesIn));
  out.emplace_back("$SYS/broker/bytes/sent", std::to_string(traffic.bytesOut));
  out.emplace_back("$SYS/broker/retained messages/count", std::to_string(b.topicsMgr->RetainedCount()));
  out.emplace_back("$SYS/broker/subscriptions/count", std::to_string(b.topicsMgr->SubscriptionCount()));

  const std::pair<loadAverage*, std::pair<const char*, std::uint64_t>> loads[] = {
      {&received_, {"messages/received", received}},      {&sent_, {"messages/sent", sent}},
      {&bytesIn_, {"bytes/received", traffic.bytesIn}},   {&bytesOut_, {"bytes/sent", traffic.bytesOut}},
      {&connections_, {"connections", traffic.accepted}},
  };
  // The first round only sets the baselines, so its load topics all read "0.00".
  for (const auto& [avg, what] : loads) {
    avg->update(what.second, seconds);
    for (std::size_t i = 0; i < 3; ++i) {
      out.emplace_back(std::string("$SYS/broker/load/") + what.first + "/" + kWindowNames[i],
                       twoDecimals(avg->values()[i]));
    }
  }
  return out;
}

void SysTree::publish(Broker& b, const std::string& topic, const std::string& payload) {
  mqtt::PublishPacket packet(topic, payload, 0, true, 0);
  if (auto err = b.topicsMgr->Retain(packet)) log.Error("保留消息时出错", {logger::Err(err), {"TopicName", topic}});
  b.PublishMessage(packet);
}

void SysTree::run() {
  bool first = true;
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  while (!stop_) {
    // The round runs unlocked, so Stop can set stop_ without waiting for it.
    lk.unlock();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    if (auto b = broker_.lock()) {
      for (const auto& [topic, payload] : round(*b, first, seconds)) publish(*b, topic, payload);
    }
    first = false;
    lk.lock();
    // The wait starts after the round's work, so rounds lie slightly more than interval_ apart;
    // seconds is therefore measured, not assumed.
    cv_.wait_for(lk, interval_, [this] { return stop_; });
  }
}

}  // namespace broker
