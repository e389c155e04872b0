// The process's one structured logger: JSON lines on standard error with the keys "msg",
// "level", "time", "logger", "caller", "stacktrace", then the entry's own fields in order.
//
//   static auto& log = logger::Get();              // package handle
//   log.Info("读取连接信息", {{"clientID", id}, {"addr", addr}});
//   log.Error("读取数据包错误", {logger::Err(err), {"ClientID", id}});
//
// Every handle writes through the shared configuration, so SetDebug() reaches all of them,
// named children included.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

struct Field {
  std::string key;
  nlohmann::json value;
};
using Fields = std::vector<Field>;

// The field "error" holding an error's text.
template <class E>
Field Err(const E& e) {
  if constexpr (requires { e.message(); }) {
    return Field{"error", std::string(e.message())};
  } else {
    return Field{"error", std::string(e)};
  }
}
// A span of time, written as seconds.
inline Field Seconds(std::string key, double seconds) { return Field{std::move(key), seconds}; }

class Logger {
 public:
  explicit Logger(std::string name = {}) : name_(std::move(name)) {}

  // A handle whose entries carry "logger": name.
  Logger Named(std::string name) const { return Logger(std::move(name)); }
  const std::string& name() const { return name_; }

  bool Enabled(Level level) const;

  void Debug(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Debug)) write(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, const Fields& fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Info)) write(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, const Fields& fields = {},
            std::source_location loc = std::source_location::current()) const {
    write(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) const {
    write(Level::Error, msg, fields, loc);
  }
  // Writes the entry, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {},
                          std::source_location loc = std::source_location::current()) const;

  void write(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc) const;

 private:
  std::string name_;
};

// The shared logger (production configuration until SetDebug).
Logger& Get();
void SetProd();
void SetDebug();

// Test hooks: redirect entries to a sink instead of standard error, and fix the clock used
// for sampling windows. Production code does not call them.
using Sink = void (*)(std::string_view line);
void SetSinkForTest(Sink sink);  // nullptr: standard error again
using NowFunc = std::chrono::system_clock::time_point (*)();
void SetNowForTest(NowFunc now);  // nullptr: the system clock again

}  // namespace logger
