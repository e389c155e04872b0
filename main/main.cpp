// The tarq process: banner, local address, database preparation, settings, broker, then wait
// for a signal.
#include "broker/broker.h"
#include "config/config.h"
#include "logger/logger.h"
#include "util/ip.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

namespace tarq {

void initLocalData();
void warnDefaultAdminPassword();

namespace {

auto& log = logger::Get();

void printBanner() {
  std::cout << "\n"
               " -----------------------------\n"
               "|            tarq             |\n"
               "|        Version: 2.0         |\n"
               " -----------------------------\n"
               "\t\n"
            << std::flush;
}

std::string dotted(const util::IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "unknown signal";
  }
}

// Blocks until SIGINT or SIGTERM arrives (SIGKILL cannot be caught) and returns it; SIGHUP
// meanwhile makes the broker read its provider's files again. The signals are blocked in every
// thread (see main), so only this sigwait receives them.
int waitForSignal(const sigset_t& set, broker::Broker& b) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    b.Reload();
  }
}

[[noreturn]] void exitNow(int status) {
  std::cout.flush();
  std::fflush(stdout);
  // End without tearing down listeners, connections and workers one by one.
  std::_Exit(status);
}

// Runs beside the clean stop: a second SIGINT or SIGTERM ends the process at once (status 1),
// and so does the deadline, with status 0 when only connections were still closing (everything
// that had to be written was) and 1 otherwise.
void guardStop(sigset_t set, std::chrono::steady_clock::time_point deadline, const broker::Broker& b) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      if (b.flushed()) {
        log.Warn("关闭超时，放弃尚未写完的连接");
        exitNow(0);
      }
      log.Error("关闭超时，仍有数据未写入");
      exitNow(1);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      log.Warn("再次收到信号，立即退出", {{"signal", signalName(sig)}});
      exitNow(1);
    }
    // SIGHUP while stopping, EINTR, EAGAIN (the deadline): look again.
  }
}

// Every connection is an open file: take the most the system allows this process (the usual
// soft limit of 1024 would refuse the thousand-and-first client).
void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int run(int argc, char** argv) {
  // Block the signals before any thread exists, so every later thread inherits the mask and
  // the signals queue for waitForSignal instead of killing the process mid-start.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // What the command line asks for, decided before anything is printed or touched: --help,
  // --version and a malformed command line end here, without the database.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const config::Decision decision = config::ConfigureConfig(args);
  switch (decision.action) {
    case config::Decision::Action::Help: std::cout << config::helpText(); exitNow(0);
    case config::Decision::Action::Version: std::cout << config::versionText(); exitNow(0);
    case config::Decision::Action::UsageError:
      std::cerr << decision.error.message() << '\n' << config::helpText() << std::flush;
      exitNow(config::kUsageStatus);
    case config::Decision::Action::Run:
    case config::Decision::Action::ConfigError: break;
  }

  printBanner();

  auto ip = util::ExternalIP();
  if (!ip) log.Fatal("网络错误", {logger::Err(ip.error())});

  std::cout << "|==========|==========|==========|\n"
            << "本机IP： " << dotted(*ip) << "\n"
            << "|==========|==========|==========|\n"
            << "\n"
            << std::flush;

  initLocalData();

  if (decision.action == config::Decision::Action::ConfigError) {
    if (decision.logErrorField) log.Error(decision.logMessage, {logger::Err(decision.error)});
    else log.Error(decision.logMessage);
    log.Fatal("配置服务器错误", {logger::Err(decision.error)});
  }
  const std::shared_ptr<config::Config> cfg = decision.config;
  if (cfg->Debug) logger::SetDebug();

  // The plugins the settings name, made now that the settings are complete: the provider
  // (which reads its own files), then the bridge (which opens the database and starts its
  // writer).
  broker::Plugins plugins;
  plugins.Auth = auth::NewAuth(cfg->Plugins.Auth);
  plugins.Bridge = bridge::NewBridgeMQ(cfg->Plugins.Bridge);

  auto b = broker::NewBroker(cfg, std::move(plugins));
  if (!b) log.Fatal("新建代理错误", {logger::Err(b.error())});

  std::cout << "工作线程数: AUTO\n" << std::flush;

  (*b)->Start();
  // Once the start can no longer fail.
  warnDefaultAdminPassword();

  int sig = waitForSignal(set, **b);
  log.Info("收到信号，服务关闭.", {{"signal", signalName(sig)}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cfg->shutdownTimeout);
  std::thread(guardStop, set, deadline, std::cref(**b)).detach();
  if ((*b)->Stop(deadline)) {
    log.Info("服务已关闭");
    exitNow(0);
  }
  // Stop gave up at the deadline: guardStop decides the status.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace tarq

int main(int argc, char** argv) { return tarq::run(argc, argv); }
