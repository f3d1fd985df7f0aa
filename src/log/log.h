#pragma once
// The process-wide levelled logger. One line per entry:
//   "2024-05-01 10:20:30 [info] [app] [core_app.cpp:42] [Connect] - message"
// Thread-safe; entries never interleave. Use the ORVEL_LOG_* macros so the caller's file,
// line and function are reported.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "log/line.h"

namespace orvel::log {

// Thrown by a panic-level entry; task wrappers catch it like any other failure.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string filePath;               // rotating log file; empty = no file
  bool toStdout = false;              // also write every line to standard output
  Level threshold = Level::Info;      // entries less severe than this are dropped
  std::uintmax_t maxSize = 1 << 20;   // rotate before a write would pass this size
  int maxBackups = 1;                 // gzip-compressed backups kept
};

// Sets the logger up as the daemon and CLI use it: res/orvel.log, and ORVEL_DEV=="true"
// adds standard output and lowers the threshold to debug.
void ConfigLogx();
// Replaces the logger's outputs (tests and the supervisor use this directly).
void Configure(const Options& options);
// Waits for pending backup compressions (tests, orderly exit).
void Flush();

bool Enabled(Level level);
// Formats one complete line (with trailing "\n") for the given time.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Caller& caller,
                       std::string_view message);
// Writes the entry. Panic throws PanicError after writing; Fatal exits the process with 1.
void Write(Level level, const Caller& caller, std::string_view message);
// Writes the entry without the panic/fatal side effects.
void Emit(Level level, const Caller& caller, std::string_view message);

// Longest text value written into a line; longer ones are cut (see EscapeValue).
inline constexpr std::size_t kMaxValueBytes = 2048;

// A logged text value as it goes into a line: CR, LF and the other control characters
// (tab excepted) written as \r, \n, \xNN, so a value cannot start a line of its own, and
// cut after kMaxValueBytes (at a character boundary) with the original size noted, so one
// request cannot fill the log. Logf applies it to every text argument.
std::string EscapeValue(std::string_view value);

// Our own multi-line text (a stack trace) that Logf writes as it is.
struct Verbatim {
  std::string text;
};

namespace detail {
template <class T>
decltype(auto) logArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapeValue(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Verbatim>) {
    return std::string_view(value.text);
  } else {
    return (value);  // a reference: numbers, errors, joined ranges pass through
  }
}
}  // namespace detail

// The format text is ours and written as it is; text values are escaped and cut.
template <class... Args>
void Logf(Level level, const Caller& caller, fmt::format_string<Args...> format, Args&&... args) {
  if (level > Level::Fatal && !Enabled(level)) {
    return;
  }
  std::tuple<decltype(detail::logArg(std::as_const(args)))...> values{detail::logArg(std::as_const(args))...};
  Write(level, caller,
        std::apply([&](const auto&... v) { return fmt::vformat(fmt::string_view(format), fmt::make_format_args(v...)); },
                   values));
}

// The current thread's stack, one demangled frame per line.
std::string StackTrace();
// Logs at error level "发生崩溃: <what>\n堆栈信息:\n<stack>".
void LogPanicWithStack(std::string_view what, const Caller& caller = {});

}  // namespace orvel::log

template <>
struct fmt::formatter<orvel::log::Verbatim> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvel::log::Verbatim& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.text, ctx);
  }
};

#define ORVEL_CALLER \
  ::orvel::log::Caller { __FILE__, __LINE__, __func__ }
#define ORVEL_LOG(level, ...) ::orvel::log::Logf(level, ORVEL_CALLER, __VA_ARGS__)
#define LOG_PANIC(...) ORVEL_LOG(::orvel::log::Level::Panic, __VA_ARGS__)
#define LOG_FATAL(...) ORVEL_LOG(::orvel::log::Level::Fatal, __VA_ARGS__)
#define LOG_ERROR(...) ORVEL_LOG(::orvel::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) ORVEL_LOG(::orvel::log::Level::Warning, __VA_ARGS__)
#define LOG_INFO(...) ORVEL_LOG(::orvel::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) ORVEL_LOG(::orvel::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) ORVEL_LOG(::orvel::log::Level::Trace, __VA_ARGS__)
