// The broker's I/O runtime: one I/O context per I/O thread. Each accepted connection lives on
// one context, picked round-robin, so everything of one connection runs on one thread and needs
// no strand.
#pragma once

#include "broker/broker.h"
#include "broker/connection.h"
#include "logger/logger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace broker {

struct Broker::Runtime {
  explicit Runtime(int ioThreads);
  ~Runtime();  // stops the contexts and joins the threads

  boost::asio::io_context& nextContext();
  // Starts the threads (once).
  void run();

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  bool running = false;
};

// Starts handleConnection for conn on its executor; a fault that escapes it is logged.
void spawnConnection(const std::shared_ptr<Broker>& b, std::shared_ptr<Connection> conn);

// The log fields of a connection: montageFields, then "clientID" and "addr" (the peer's address
// and port; empty when the connection is gone).
logger::Fields getMontageLogFields(const std::string& clientID, const Connection* conn, logger::Fields montageFields);

// The limits every connection of b gets.
ConnLimits connLimits(const Config& cfg);

}  // namespace broker
