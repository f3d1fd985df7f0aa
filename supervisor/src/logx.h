#pragma once
// The supervisor's own log, service.log beside its program file: info entries as
// "time - message", other levels as "time [level] [file:line function] - message"; the file is
// rotated at 3 MB into time-stamped, uncompressed copies of which the newest kMaxBackups are
// kept (the daemon's output lands here, so the log must not grow without bound).
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/line.h"

namespace orvel::supervisor::logx {

// The levels, the caller and the line layout are orvel's log line (log/line.h).
using log::Caller;
using log::Level;
using log::LevelText;

inline constexpr std::uintmax_t kMaxSize = 3 * 1024 * 1024;
inline constexpr std::size_t kMaxBackups = 5;

// Sets the outputs: the file (empty: none) and a copy of every line on standard output.
void Configure(const std::string& filePath, bool toStdout, std::uintmax_t maxSize = kMaxSize,
               std::size_t maxBackups = kMaxBackups);
// The log file for a supervisor whose program file is selfPath.
std::string LogPathFor(const std::string& selfPath);

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Caller& caller,
                       std::string_view message);
// Writes one entry; Fatal then ends the process with status 1.
void Write(Level level, const Caller& caller, std::string_view message);
// The rotated copy's name for a rotation at the given local time.
std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when);
// Deletes all but the newest keep rotated copies of path (names as RotatedName makes them).
void PruneRotated(const std::string& path, std::size_t keep);

template <class... Args>
void Logf(Level level, const Caller& caller, fmt::format_string<Args...> format, Args&&... args) {
  Write(level, caller, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvel::supervisor::logx

#define SVC_CALLER \
  ::orvel::supervisor::logx::Caller { __FILE__, __LINE__, __func__ }
#define SVC_LOG(level, ...) ::orvel::supervisor::logx::Logf(::orvel::supervisor::logx::Level::level, SVC_CALLER, __VA_ARGS__)
