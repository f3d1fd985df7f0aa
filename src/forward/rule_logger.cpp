/*
 * Delivers a forward rule's log entries. Log drops entries below the threshold, fires the matching
 * hooks, then formats the entry and writes it to the buffer or standard error. Hooks and output
 * are copied under the mutex and used outside it. StandardLog is separate and writes plain
 * time-stamped lines.
 */
#include "forward/rule_logger.h"

#include <cstdio>
#include <ctime>

#include "forward/logs_buffer.h"

namespace orvel::forward {

std::vector<log::Level> AllLevels() {
  return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
          log::Level::Info,  log::Level::Debug, log::Level::Trace};
}

// The level's number is the index into the table, so the texts must stay in the enum's order: 0 is
// "panic" and 6 is "trace".
std::string_view RuleLevelText(log::Level level) {
  static constexpr std::string_view kTexts[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  auto i = static_cast<int>(level);
  return i >= 0 && i < 7 ? kTexts[i] : "unknown";
}

// An entry already being logged may still go to the previous output.
void RuleLogger::SetOutput(std::shared_ptr<LogsBuffer> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void RuleLogger::AddHook(std::shared_ptr<LogHook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

Result<std::string> RuleLogger::Format(const LogEntry& entry) const {
  nlohmann::json j = nlohmann::json::object();
  // Data that is not an object is dropped in favour of {}, so readers can rely on the field's
  // shape.
  j["ExtInfo"] = entry.data.is_object() ? entry.data : nlohmann::json::object();
  j["level"] = RuleLevelText(entry.level);
  j["msg"] = entry.message;
  try {
    // Indent -1 keeps the entry on one line, and the replace handler substitutes invalid UTF-8
    // bytes instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return Error(fmt::format("Failed to marshal fields to JSON, {}", e.what()));
  }
}

void RuleLogger::Log(log::Level level, std::string message, nlohmann::json data) {
  if (!IsLevelEnabled(level)) {
    return;
  }
  LogEntry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(data), this};
  std::vector<std::shared_ptr<LogHook>> hooks;
  std::shared_ptr<LogsBuffer> output;
  {
    std::lock_guard lock(mu_);
    // Working on copies lets a hook log or add hooks through this same logger without deadlock.
    hooks = hooks_;
    output = output_;
  }
  for (const auto& hook : hooks) {
    for (auto l : hook->Levels()) {
      if (l == level) {
        // A failing hook is reported on standard error and stops neither the other hooks nor the
        // write below.
        if (auto err = hook->Fire(entry)) {
          std::fprintf(stderr, "Failed to fire hook: %s\n", err.message().c_str());
        }
        // Fires a hook once per entry even if it lists the level twice.
        break;
      }
    }
  }
  auto line = Format(entry);
  if (!line) {
    std::fprintf(stderr, "Failed to obtain reader, %s\n", line.error().message().c_str());
    return;
  }
  if (output) {
    output->Write(*line);
  } else {
    std::fwrite(line->data(), 1, line->size(), stderr);
  }
}

void StandardLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}", stamp, message);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  // One call for the whole line, so lines from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace orvel::forward
