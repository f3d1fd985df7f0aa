#include "logx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace orvel::supervisor::logx {
namespace {

struct State {
  std::mutex mu;  // guards below
  std::string path;
  bool toStdout = false;
  std::uintmax_t maxSize = kMaxSize;
  std::FILE* file = nullptr;
  std::uintmax_t size = 0;
};

State& state() {
  static auto* s = new State();
  return *s;
}

std::string timeText(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

void openLocked(State& s) {
  s.file = std::fopen(s.path.c_str(), "a");
  s.size = 0;
  if (s.file != nullptr) {
    struct stat st {};
    if (::fstat(::fileno(s.file), &st) == 0) {
      s.size = static_cast<std::uintmax_t>(st.st_size);
    }
  }
}

void writeLocked(State& s, const std::string& line) {
  if (s.toStdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.path.empty()) {
    return;
  }
  if (s.file != nullptr && s.size > 0 && s.size + line.size() > s.maxSize) {
    std::fclose(s.file);
    s.file = nullptr;
    std::error_code ec;
    std::filesystem::rename(s.path, RotatedName(s.path, std::chrono::system_clock::now()), ec);
  }
  if (s.file == nullptr) {
    openLocked(s);
  }
  if (s.file == nullptr) {
    std::fprintf(stderr, "log: cannot open %s\n", s.path.c_str());
    return;
  }
  std::fwrite(line.data(), 1, line.size(), s.file);
  std::fflush(s.file);
  s.size += line.size();
}

}  // namespace

void Configure(const std::string& filePath, bool toStdout, std::uintmax_t maxSize) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path = filePath;
  s.toStdout = toStdout;
  s.maxSize = maxSize;
}

std::string LogPathFor(const std::string& selfPath) {
  std::error_code ec;
  auto dir = std::filesystem::path(selfPath).parent_path();
  auto resolved = std::filesystem::canonical(dir, ec);
  return ((ec ? dir : resolved) / "service.log").string();
}

std::string_view LevelText(Level level) {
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

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Caller& caller,
                       std::string_view message) {
  std::string t = timeText(when, "%Y-%m-%d %H:%M:%S");
  if (level == Level::Info) {
    return fmt::format("{} - {}\n", t, message);
  }
  std::string_view file = caller.file != nullptr ? caller.file : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return fmt::format("{} [{}] [{}:{} {}] - {}\n", t, LevelText(level), file, caller.line,
                     caller.function != nullptr ? caller.function : "", message);
}

void Write(Level level, const Caller& caller, std::string_view message) {
  std::string line = FormatLine(std::chrono::system_clock::now(), level, caller, message);
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    writeLocked(s, line);
  }
  if (level == Level::Fatal) {
    std::_Exit(1);
  }
}

std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when) {
  std::filesystem::path p(path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::string stamp = timeText(when, "%Y-%m-%dT%H-%M-%S") + fmt::format(".{:03d}", ms);
  return (p.parent_path() / (p.stem().string() + "-" + stamp + p.extension().string())).string();
}

}  // namespace orvel::supervisor::logx
