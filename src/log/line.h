#pragma once
// The line layout every log of ours writes: the local time to the second, the entry's fields
// in brackets, then the message: "2024-05-01 10:20:30 [info] [app] - message\n".
// Header-only, so that a program with a log of its own (orvel-service) writes the same lines
// without the logger's outputs.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvel::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
inline std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

struct Caller {
  const char* file = nullptr;  // full source path (__FILE__); null when unknown
  int line = 0;
  const char* function = nullptr;
};

inline std::tm LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The file name of a source path ("" for none).
inline std::string_view BaseName(const char* file) {
  if (file == nullptr) {
    return "";
  }
  std::string_view path(file);
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// One complete line: the time, " [field]" for each field, " - ", the message and "\n".
inline std::string JoinLine(std::chrono::system_clock::time_point when, std::initializer_list<std::string_view> fields,
                            std::string_view message) {
  std::tm tm = LocalTime(when);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (std::string_view f : fields) {
    out += " [";
    out += f;
    out += ']';
  }
  out += " - ";
  out += message;
  out += '\n';
  return out;
}

}  // namespace orvel::log
