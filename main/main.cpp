// The tarq process, its composition root: banner, local address, database preparation, settings,
// then the broker and the HTTP server; it waits for a signal and stops them.
#include "broker/broker.h"
#include "cluster/link.h"
#include "config/config.h"
#include "httpsvr/app.h"
#include "main/http.h"
#include "logger/logger.h"
#include "util/ip.h"
#include "util/sqlite.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace tarq {

// resetAdmin: make the administrator again, or give it the initial password again.
void initLocalData(bool resetAdmin);
void warnDefaultAdminPassword();

namespace {

auto& log = logger::Get();

// The database of accounts, topics, projects and stored messages, beside the program.
constexpr const char* kDatabaseFile = "data/tarq.db";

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
// that had to be written was) and 1 otherwise. Its thread is joined: when the stop finishes in
// time, finish wakes it with a SIGHUP aimed at that thread.
class StopGuard {
 public:
  StopGuard(const sigset_t& set, std::chrono::steady_clock::time_point deadline, const broker::Broker& b)
      : set_(set), deadline_(deadline), broker_(b), thread_([this] { run(); }) {}
  ~StopGuard() { finish(); }

  // The stop ended in time: the guard's thread ends and is joined.
  void finish() {
    if (!thread_.joinable()) return;
    done_.store(true, std::memory_order_release);
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  // The stop gave up before its end: the guard decides the status at the deadline.
  [[noreturn]] void awaitDeadline() {
    thread_.join();
    exitNow(1);  // not reached: the guard ends the process
  }

 private:
  void run() {
    while (!done_.load(std::memory_order_acquire)) {
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        if (broker_.flushed()) {
          log.Warn("关闭超时，放弃尚未写完的连接");
          exitNow(0);
        }
        log.Error("关闭超时，仍有数据未写入");
        exitNow(1);
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const int sig = sigtimedwait(&set_, nullptr, &ts);
      if (sig == SIGINT || sig == SIGTERM) {
        log.Warn("再次收到信号，立即退出", {{"signal", signalName(sig)}});
        exitNow(1);
      }
      // SIGHUP (a reload while stopping, or the destructor), EINTR, EAGAIN (the deadline): look
      // again.
    }
  }

  const sigset_t set_;
  const std::chrono::steady_clock::time_point deadline_;
  const broker::Broker& broker_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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
  // A password hash takes 19 MiB. Left to itself glibc raises its mmap threshold once the first
  // such block is freed, and every later one is carved from the arena of the thread that checks
  // the password and stays resident there: tens of MB after a few logins. With a fixed threshold
  // blocks of 1 MiB and more are mapped and given back on their own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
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
  // "--reset-admin": a maintenance step that ends the process once the database is prepared.
  const bool resetAdmin = std::erase(args, std::string("--reset-admin")) > 0;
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

  util::SetMainDatabase(kDatabaseFile);
  initLocalData(resetAdmin);
  if (resetAdmin) exitNow(0);

  if (decision.action == config::Decision::Action::ConfigError) {
    if (decision.logErrorField) log.Error(decision.logMessage, {logger::Err(decision.error)});
    else log.Error(decision.logMessage);
    log.Fatal("配置服务器错误", {logger::Err(decision.error)});
  }
  const std::shared_ptr<config::Config> cfg = decision.config;
  if (cfg->Debug) logger::SetDebug();

  // main composes the process: the stores (the database, prepared above; the state file, which
  // the broker opens), the plugins the settings name, the broker, then the HTTP server, which
  // reaches the broker only through the adapter of main/http.cpp.
  // The provider reads its own files; the bridge opens the database and starts its writer.
  broker::Plugins plugins;
  plugins.Auth = auth::NewAuth(cfg->Plugins.Auth);
  const bool openBroker = plugins.Auth == nullptr;
  plugins.Bridge = bridge::NewBridgeMQ(cfg->Plugins.Bridge);
  // The cluster link before the broker, so that the subscriptions of restored sessions reach it.
  std::shared_ptr<cluster::NatsLink> link;
  if (cfg->cluster.enabled()) {
    auto l = cluster::NatsLink::Open(cfg->cluster);
    if (!l) log.Fatal("连接集群错误", {logger::Err(l.error()), {"servers", cfg->cluster.servers}});
    link = std::move(*l);
    plugins.Cluster = link;
  }

  auto b = broker::NewBroker(cfg, std::move(plugins));
  if (!b) log.Fatal("新建代理错误", {logger::Err(b.error())});
  std::shared_ptr<broker::Broker> brk = std::move(*b);
  if (link) {
    // A clean stop waits (half its time at most) for the stream's acknowledgements, so the
    // publishers' acknowledgements waiting on them go out before the connections close.
    const auto half = std::chrono::milliseconds(cfg->shutdownTimeout * 500);
    brk->OnStop([link, half] { link->Flush(std::chrono::steady_clock::now() + half); });
  }

  std::cout << "工作线程数: AUTO\n" << std::flush;

  brk->Start();
  if (link) link->Start(brk);
  std::unique_ptr<httpsvr::HttpServer> http;
  if (!cfg->HttpPort.empty()) {
    http = NewHttpServer(*cfg, brk);
    if (util::Error err = http->Start()) log.Fatal("HTTP服务启动错误", {logger::Err(err)});
  }
  // Once the start can no longer fail.
  warnDefaultAdminPassword();
  if (openBroker) {
    // Without a provider anyone may publish anywhere: the operator reads the console first.
    std::cout << "没有配置身份验证插件: 任何MQTT客户端都可以连接并在任何主题上发布和订阅. "
                 "No authentication provider: every MQTT client may connect, publish and subscribe "
                 "on any topic. Set \"plugins\": {\"auth\": \"authlocal\"} in the configuration file "
                 "to require the accounts of the web application.\n"
              << std::flush;
  }

  int sig = waitForSignal(set, *brk);
  log.Info("收到信号，服务关闭.", {{"signal", signalName(sig)}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cfg->shutdownTimeout);
  StopGuard guard(set, deadline, *brk);
  // The broker first: its listeners close and what it holds is written, while the HTTP port
  // still answers (GET /healthz reports the listeners stopped). Then the HTTP server, whose
  // threads are joined.
  const bool stopped = brk->Stop(deadline);
  if (http) http->Stop();
  if (!stopped) guard.awaitDeadline();
  guard.finish();
  log.Info("服务已关闭");
  exitNow(0);
}

}  // namespace tarq

int main(int argc, char** argv) { return tarq::run(argc, argv); }
