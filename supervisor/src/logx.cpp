/*
 * Appends log lines to a file that is renamed and started afresh when the next line would take it
 * past its size limit. Write formats the entry, then takes the one lock of the shared State and
 * hands the line to writeLocked, which rotates, prunes and opens as needed. Configure only stores
 * the settings and closes the old file, so the new one is first opened by the next write.
 */
#include "logx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

namespace orvel::supervisor::logx {
namespace {

struct State {
  std::mutex mu;  // guards below
  std::string path;
  bool toStdout = false;
  std::uintmax_t maxSize = kMaxSize;
  std::size_t maxBackups = kMaxBackups;
  std::FILE* file = nullptr;
  std::uintmax_t size = 0;
};

State& state() {
  // Never deleted, so that a line logged while static objects are being destroyed still finds its
  // lock and file.
  static auto* s = new State();
  return *s;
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
  // A line that fits exactly stays: with a limit of 3145728 and 3145700 bytes written, 28 more are
  // appended and 29 rotate. An empty file is not rotated, so a line above the limit on its own
  // still gets written.
  if (s.file != nullptr && s.size > 0 && s.size + line.size() > s.maxSize) {
    std::fclose(s.file);
    s.file = nullptr;
    std::error_code ec;
    // If the rename fails, the same file is reopened and appended to, and the next write tries
    // again.
    std::filesystem::rename(s.path, RotatedName(s.path, std::chrono::system_clock::now()), ec);
    PruneRotated(s.path, s.maxBackups);
  }
  if (s.file == nullptr) {
    openLocked(s);
  }
  if (s.file == nullptr) {
    // Straight to stderr, as Write would lock the mutex this thread already holds. With file still
    // null, the next line tries to open it again.
    std::fprintf(stderr, "log: cannot open %s\n", s.path.c_str());
    return;
  }
  std::fwrite(line.data(), 1, line.size(), s.file);
  std::fflush(s.file);
  s.size += line.size();
}

}  // namespace

void Configure(const std::string& filePath, bool toStdout, std::uintmax_t maxSize, std::size_t maxBackups) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path = filePath;
  s.toStdout = toStdout;
  s.maxSize = maxSize;
  s.maxBackups = maxBackups;
}

std::string LogPathFor(const std::string& selfPath) {
  std::error_code ec;
  auto dir = std::filesystem::path(selfPath).parent_path();
  auto resolved = std::filesystem::canonical(dir, ec);
  return ((ec ? dir : resolved) / "service.log").string();
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Caller& caller,
                       std::string_view message) {
  if (level == Level::Info) {
    return log::JoinLine(when, {}, message);
  }
  std::string place = fmt::format("{}:{} {}", log::BaseName(caller.file), caller.line,
                                  caller.function != nullptr ? caller.function : "");
  return log::JoinLine(when, {LevelText(level), place}, message);
}

void Write(Level level, const Caller& caller, std::string_view message) {
  std::string line = FormatLine(std::chrono::system_clock::now(), level, caller, message);
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    writeLocked(s, line);
  }
  if (level == Level::Fatal) {
    // Skips destructors and exit handlers, which is why writeLocked flushes each line. Callers
    // count on not getting past a Fatal entry.
    std::_Exit(1);
  }
}

std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when) {
  std::filesystem::path p(path);
  // For service.log, 7 ms after 14:05:09, the name ends in T14-05-09.007.log; the milliseconds are
  // padded so that names sort correctly.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm = log::LocalTime(when);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string stamp = buf + fmt::format(".{:03d}", ms);
  return (p.parent_path() / (p.stem().string() + "-" + stamp + p.extension().string())).string();
}

void PruneRotated(const std::string& path, std::size_t keep) {
  namespace fs = std::filesystem;
  fs::path p(path);
  // Exactly the names RotatedName makes; their time stamps sort as text.
  auto literal = [](const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
  };
  std::regex pattern(literal(p.stem().string()) + R"(-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})" +
                     literal(p.extension().string()));
  std::vector<std::string> copies;
  std::error_code ec;
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code typeEc;
    // The whole name must match, so the live file, which has no stamp, is never a candidate.
    if (std::regex_match(name, pattern) && it->is_regular_file(typeEc)) {
      copies.push_back(name);
    }
  }
  if (copies.size() <= keep) {
    return;
  }
  std::sort(copies.begin(), copies.end());
  // Oldest first: of 7 copies with keep 5, indexes 0 and 1 go.
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    fs::remove(dir / copies[i], ec);
  }
}

}  // namespace orvel::supervisor::logx
