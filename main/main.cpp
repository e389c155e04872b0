// The tarq process: banner, local address, database preparation, settings, broker, then wait
// for a signal.
#include "broker/broker.h"
#include "config/config.h"
#include "logger/logger.h"
#include "util/ip.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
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
    default: return "unknown signal";
  }
}

// Blocks until SIGINT or SIGTERM arrives (SIGKILL cannot be caught) and returns it. The
// signals are blocked in every thread (see main), so only this sigwait receives them.
int waitForSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  printBanner();

  auto ip = util::ExternalIP();
  if (!ip) log.Fatal("网络错误", {logger::Err(ip.error())});

  std::cout << "|==========|==========|==========|\n"
            << "本机IP： " << dotted(*ip) << "\n"
            << "|==========|==========|==========|\n"
            << "\n"
            << std::flush;

  initLocalData();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cfg = config::ConfigureConfig(args);
  if (!cfg) log.Fatal("配置服务器错误", {logger::Err(cfg.error())});

  // The plugins the settings name, made now that the settings are complete: the provider
  // (which reads its own files), then the bridge (which opens the database and starts its
  // writer).
  broker::Plugins plugins;
  plugins.Auth = auth::NewAuth((*cfg)->Plugins.Auth);
  plugins.Bridge = bridge::NewBridgeMQ((*cfg)->Plugins.Bridge);

  auto b = broker::NewBroker(*cfg, std::move(plugins));
  if (!b) log.Fatal("新建代理错误", {logger::Err(b.error())});

  std::cout << "工作线程数: AUTO\n" << std::flush;

  (*b)->Start();
  // Once the start can no longer fail.
  warnDefaultAdminPassword();

  int sig = waitForSignal(set);
  log.Info("收到信号，服务关闭.", {{"signal", signalName(sig)}});
  std::cout.flush();
  std::fflush(stdout);
  // End without tearing down listeners, connections and workers one by one.
  std::_Exit(0);
}

}  // namespace tarq

int main(int argc, char** argv) { return tarq::run(argc, argv); }
