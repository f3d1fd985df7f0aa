/*
 * Stores recent log entries in memory and hands them out as JSON or as typed copies. Entries
 * arrive through AddLog, called directly, by Write, or by Fire when no callback is set, and old
 * ones are cut from the front. Readers copy out under a shared lock, while changes take the
 * exclusive one. CreateLogbuffer shares buffers by name and takes a buffer's lock while holding
 * the registry's, so code running under a buffer's lock must not call it.
 */
#include "forward/logs_buffer.h"

#include <ctime>
#include <map>
#include <mutex>

namespace orvel::forward {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Without a converter the result is a plain object that keeps the raw nanosecond Timestamp. The
// readers below call this with mu_ held, so a converter must not call back into the same buffer.
nlohmann::json convertItem(const LogConvert& convert, const LogItem& item) {
  if (convert) {
    return convert(item);
  }
  return nlohmann::json{{"Timestamp", item.Timestamp}, {"Content", item.Content}, {"Data", item.Data}};
}

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::mutex gRegistryMutex;  // guards below
std::map<std::string, std::shared_ptr<LogsBuffer>, std::less<>> gRegistry;

}  // namespace

void to_json(nlohmann::json& j, const WebLogItem& item) {
  j = nlohmann::json{{"ProxyKey", item.ProxyKey},
                     {"ClientIP", item.ClientIP},
                     {"LogContent", item.LogContent},
                     {"LogTime", item.LogTime}};
}

// Fills only the text and the time; ProxyKey and ClientIP stay empty for the caller to set.
WebLogItem WebLogConvert(const LogItem& entry) {
  WebLogItem out;
  out.LogContent = entry.Content;
  std::time_t secs = static_cast<std::time_t>(entry.Timestamp / 1000000000);
  // Integer division rounds towards zero: -1500000000 ns gives -1, but the moment lies in second
  // -2.
  if (entry.Timestamp < 0 && entry.Timestamp % 1000000000 != 0) {
    --secs;  // truncation towards the earlier second
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  out.LogTime = text;
  return out;
}

void LogsBuffer::AddLog(std::chrono::system_clock::time_point time, std::string_view content,
                        nlohmann::json data) {
  std::int64_t t = unixNanos(time);
  std::unique_lock lock(mu_);
  // Compares raw clock readings, not stored stamps: three entries in a row read at 1000 are stored
  // as 1000, 1001 and 1002.
  if (t == preTimeStamp_) {
    ++timeStampIndex_;
  } else {
    timeStampIndex_ = 0;
  }
  logsStore_.push_back(LogItem{t + timeStampIndex_, std::string(trimSpace(content)), std::move(data)});
  preTimeStamp_ = t;
  // Trimming in batches keeps most additions free of copying.
  if (logsStore_.size() > bufferSize_ + kTrimSlack) {
    logsStore_.erase(logsStore_.begin(), logsStore_.end() - static_cast<std::ptrdiff_t>(bufferSize_));
  }
}

std::size_t LogsBuffer::Write(std::string_view bytes) {
  AddLog(std::chrono::system_clock::now(), bytes, nullptr);
  return bytes.size();
}

// Formatting comes first, so an entry that cannot be formatted is reported as an error and never
// reaches the callback. A callback replaces storing: its result is returned and nothing is added
// here.
Error LogsBuffer::Fire(const LogEntry& entry) {
  if (entry.logger == nullptr) {
    return Error("entry.String() err:no formatter");
  }
  auto line = entry.logger->Format(entry);
  if (!line) {
    return Error("entry.String() err:" + line.error().message());
  }
  FireCallback callback;
  {
    // Copied out so that the callback runs without the lock and may itself call AddLog on this
    // buffer.
    std::shared_lock lock(mu_);
    callback = fireCallback_;
  }
  if (callback) {
    return callback(entry);
  }
  AddLog(entry.time, *line, entry.data);
  return {};
}

std::vector<log::Level> LogsBuffer::Levels() const { return AllLevels(); }

void LogsBuffer::SetFireCallback(FireCallback callback) {
  std::unique_lock lock(mu_);
  fireCallback_ = std::move(callback);
}

std::vector<nlohmann::json> LogsBuffer::GetLogs(const LogConvert& convert, std::int64_t after) const {
  std::shared_lock lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& item : logsStore_) {
    if (item.Timestamp > after) {
      out.push_back(convertItem(convert, item));
    }
  }
  return out;
}

std::vector<nlohmann::json> LogsBuffer::GetLastLogs(const LogConvert& convert, std::size_t n) const {
  std::shared_lock lock(mu_);
  // The comparison keeps the unsigned subtraction from wrapping: the last 3 of 10 start at index
  // 7, while asking for 20 starts at 0.
  std::size_t start = n >= logsStore_.size() ? 0 : logsStore_.size() - n;
  std::vector<nlohmann::json> out;
  for (std::size_t i = start; i < logsStore_.size(); ++i) {
    out.push_back(convertItem(convert, logsStore_[i]));
  }
  return out;
}

LogsBuffer::Page LogsBuffer::GetLogsByLimit(const LogConvert& convert, std::size_t pageSize,
                                            std::size_t page) const {
  std::shared_lock lock(mu_);
  Page out;
  out.total = logsStore_.size();
  // An invalid or too high page still reports the total, with no items.
  if (pageSize == 0 || page == 0) {
    return out;
  }
  std::size_t start = pageSize * (page - 1);
  if (start >= logsStore_.size()) {
    return out;
  }
  // Page 1 holds the oldest entries. With 25 entries and pages of 10, page 3 covers indexes 20 to
  // 24.
  std::size_t end = std::min(pageSize * page, logsStore_.size());
  for (std::size_t i = start; i < end; ++i) {
    out.items.push_back(convertItem(convert, logsStore_[i]));
  }
  return out;
}

std::vector<LogItem> LogsBuffer::Items() const {
  std::shared_lock lock(mu_);
  return {logsStore_.begin(), logsStore_.end()};
}

std::vector<LogItem> LogsBuffer::LastItems(std::size_t n) const {
  std::shared_lock lock(mu_);
  std::size_t start = n >= logsStore_.size() ? 0 : logsStore_.size() - n;
  return {logsStore_.begin() + static_cast<std::ptrdiff_t>(start), logsStore_.end()};
}

void LogsBuffer::ClearLog() {
  std::unique_lock lock(mu_);
  // The timestamp state is kept, so an entry added at the same clock reading continues the
  // numbering.
  logsStore_.clear();
}

void LogsBuffer::SetBufferSize(std::size_t n) {
  std::unique_lock lock(mu_);
  bufferSize_ = n;
  // Cuts to exactly n at once, without the slack AddLog allows.
  if (logsStore_.size() > n) {
    logsStore_.erase(logsStore_.begin(), logsStore_.end() - static_cast<std::ptrdiff_t>(n));
  }
}

std::size_t LogsBuffer::GetBufferSize() const {
  std::shared_lock lock(mu_);
  return bufferSize_;
}

std::size_t LogsBuffer::GetLogCount() const {
  std::shared_lock lock(mu_);
  return logsStore_.size();
}

std::shared_ptr<LogsBuffer> CreateLogbuffer(std::string_view name, std::size_t size) {
  // Trimming serves only this test; the name is registered as given, so "a" and " a" are two
  // buffers.
  if (trimSpace(name).empty()) {
    return nullptr;
  }
  // Held from lookup to insertion, so two callers with one new name get the same buffer. The
  // latest requested size applies to all its holders.
  std::lock_guard lock(gRegistryMutex);
  if (auto it = gRegistry.find(name); it != gRegistry.end()) {
    if (it->second->GetBufferSize() != size) {
      it->second->SetBufferSize(size);
    }
    return it->second;
  }
  auto buffer = std::make_shared<LogsBuffer>();
  buffer->SetBufferSize(size);
  gRegistry.emplace(std::string(name), buffer);
  return buffer;
}

}  // namespace orvel::forward
