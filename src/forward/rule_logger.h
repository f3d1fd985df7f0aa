#pragma once
// A small levelled logger owned by one forward rule: entries below its threshold are dropped,
// the rest go to the hooks of their level and are written, formatted as one JSON object per
// line, to the output (a log ring buffer, or standard error when none is set). Thread-safe.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "util/result.h"

namespace orvel::forward {

class RuleLogger;
class LogsBuffer;

struct LogEntry {
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string message;
  nlohmann::json data = nlohmann::json::object();  // the entry's fields
  const RuleLogger* logger = nullptr;              // whose formatter applies
};

class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual std::vector<log::Level> Levels() const = 0;
  virtual Error Fire(const LogEntry& entry) = 0;
};

std::vector<log::Level> AllLevels();
// "panic" ... "trace" as the JSON form writes them.
std::string_view RuleLevelText(log::Level level);

class RuleLogger {
 public:
  explicit RuleLogger(log::Level level = log::Level::Info) : level_(static_cast<int>(level)) {}

  void SetLevel(log::Level level) { level_.store(static_cast<int>(level)); }
  log::Level GetLevel() const { return static_cast<log::Level>(level_.load()); }
  bool IsLevelEnabled(log::Level level) const { return static_cast<int>(level) <= level_.load(); }
  // Null output means standard error.
  void SetOutput(std::shared_ptr<LogsBuffer> output);
  void AddHook(std::shared_ptr<LogHook> hook);

  // {"ExtInfo":{...},"level":"info","msg":"..."} plus "\n"; no time field.
  Result<std::string> Format(const LogEntry& entry) const;

  void Log(log::Level level, std::string message, nlohmann::json data = nlohmann::json::object());

  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    logf(log::Level::Error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    logf(log::Level::Warning, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    logf(log::Level::Info, format, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void logf(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (IsLevelEnabled(level)) {
      Log(level, fmt::format(format, std::forward<Args>(args)...));
    }
  }

  std::atomic<int> level_;
  mutable std::mutex mu_;  // guards below
  std::shared_ptr<LogsBuffer> output_;
  std::vector<std::shared_ptr<LogHook>> hooks_;
};

// The process's plain standard-error logger ("2006/01/02 15:04:05 message").
void StandardLog(std::string_view message);

}  // namespace orvel::forward
