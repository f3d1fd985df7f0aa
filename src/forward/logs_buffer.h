#pragma once
// In-memory ring buffers of recent log entries, kept by name in a process-wide registry, and
// the web form of an entry. All members are thread-safe.
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forward/rule_logger.h"
#include "util/result.h"

namespace orvel::forward {

struct LogItem {
  std::int64_t Timestamp = 0;  // ns since 1970 UTC, unique within its buffer
  std::string Content;         // entry text, surrounding white space removed
  nlohmann::json Data;         // structured fields; null when none
};

// The form shown to users.
struct WebLogItem {
  std::string ProxyKey;
  std::string ClientIP;
  std::string LogContent;
  std::string LogTime;  // local time, "2024-05-01 08:30:00"
};
void to_json(nlohmann::json& j, const WebLogItem& item);

WebLogItem WebLogConvert(const LogItem& entry);

// Turns a copy of an entry into the value placed in a result list.
using LogConvert = std::function<nlohmann::json(const LogItem&)>;

class LogsBuffer : public LogHook {
 public:
  using FireCallback = std::function<Error(const LogEntry&)>;

  void AddLog(std::chrono::system_clock::time_point time, std::string_view content, nlohmann::json data);
  // Logger output: one formatted line is one entry.
  std::size_t Write(std::string_view bytes);
  Error Fire(const LogEntry& entry) override;
  std::vector<log::Level> Levels() const override;
  void SetFireCallback(FireCallback callback);

  // Entries with Timestamp greater than after, oldest first.
  std::vector<nlohmann::json> GetLogs(const LogConvert& convert, std::int64_t after) const;
  // The newest n entries, oldest first.
  std::vector<nlohmann::json> GetLastLogs(const LogConvert& convert, std::size_t n) const;
  struct Page {
    std::size_t total = 0;
    std::vector<nlohmann::json> items;
  };
  // Pages count from 1; pageSize and page must be at least 1.
  Page GetLogsByLimit(const LogConvert& convert, std::size_t pageSize, std::size_t page) const;
  // Typed reads for callers that want the entries themselves.
  std::vector<LogItem> Items() const;
  std::vector<LogItem> LastItems(std::size_t n) const;

  void ClearLog();
  void SetBufferSize(std::size_t n);
  std::size_t GetBufferSize() const;
  std::size_t GetLogCount() const;

 private:
  static constexpr std::size_t kTrimSlack = 16;

  mutable std::shared_mutex mu_;  // guards below
  std::size_t bufferSize_ = 0;
  std::int64_t preTimeStamp_ = 0;
  std::int64_t timeStampIndex_ = 0;
  std::deque<LogItem> logsStore_;  // oldest first; a deque so trimming moves nothing
  FireCallback fireCallback_;
};

// The buffer registered under name (created, or resized when size differs); null when the
// name is blank.
std::shared_ptr<LogsBuffer> CreateLogbuffer(std::string_view name, std::size_t size);

}  // namespace orvel::forward
