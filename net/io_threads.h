// One I/O context per I/O thread. Each accepted connection lives on one context, picked
// round-robin, so everything of one connection runs on one thread and needs no strand.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace net {

class IoThreads {
 public:
  // threads: 0 or less means one per core. onFault is told of every exception that escapes a
  // handler; the thread then goes on running its context.
  using FaultFn = void (*)(std::exception_ptr);
  IoThreads(int threads, FaultFn onFault);
  ~IoThreads();  // stops the contexts and joins the threads
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The context of the next connection.
  boost::asio::io_context& next();
  // The first context (the listeners run there).
  boost::asio::io_context& first() { return *contexts_.front(); }
  // Starts the threads (once).
  void run();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  FaultFn onFault_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  bool running_ = false;
};

}  // namespace net
