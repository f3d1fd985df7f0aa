/*
 * Builds one line per log entry and writes it to standard error before set-up, and afterwards to
 * standard output, a rotating file, both or neither. Emit formats first, then takes the mutex,
 * checks the threshold and writes. Write passes through Emit and then exits or throws if the level
 * asks for it. Configure swaps the outputs under the same mutex, so it may run again while other
 * threads log.
 */
#include "log/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "log/rotating_file.h"
#include "util/run_dir.h"

namespace orvel::log {
namespace {

// The mutex is not recursive: code that holds it must not call Emit, Enabled, Flush or Configure.
struct State {
  std::mutex mu;  // guards below
  std::unique_ptr<RotatingFile> file;
  bool toStdout = false;
  // Before set-up, lines go to standard error (the pending-update step logs that early).
  bool configured = false;
  Level threshold = Level::Info;
};

// Never destroyed: tasks may still log while the process exits.
State& state() {
  // Initialisation of a local static is thread-safe, so threads logging first at the same moment
  // share one State.
  static auto* s = new State();
  return *s;
}

// Takes the directory after the first "/src/": "/work/src/json/parse.cpp" gives "json". The view
// points into file or a literal.
std::string_view moduleOf(const char* file) {
  if (file == nullptr) {
    return "系统";
  }
  std::string_view path(file);
  auto pos = path.find("/src/");
  if (pos == std::string_view::npos) {
    return "系统";
  }
  auto rest = path.substr(pos + 5);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, const Caller& caller,
                       std::string_view message) {
  // An unknown caller still fills the field, as ":0", so each line has the same four.
  std::string place = fmt::format("{}:{}", BaseName(caller.file), caller.file == nullptr ? 0 : caller.line);
  std::string_view function = caller.function == nullptr ? "" : caller.function;
  return JoinLine(when, {LevelText(level), moduleOf(caller.file), place, function}, message);
}

std::string EscapeValue(std::string_view value) {
  std::string_view kept = value;
  if (kept.size() > kMaxValueBytes) {
    // value[cut] is the first byte dropped. If a three-byte character starts at 2047, cut moves
    // from 2048 to 2047 and the whole character goes.
    std::size_t cut = kMaxValueBytes;
    // Back up to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    kept = value.substr(0, cut);
  }
  std::string out;
  out.reserve(kept.size() + 32);
  for (char ch : kept) {
    // Where plain char is signed, UTF-8 bytes would be negative and fall under the 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  if (kept.size() < value.size()) {
    out += fmt::format("...(共{}字节)", value.size());
  }
  return out;
}

void Configure(const Options& options) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The old file object is destroyed before the new one is made, so two never share a path.
  s.file.reset();
  if (!options.filePath.empty()) {
    s.file = std::make_unique<RotatingFile>(options.filePath, options.maxSize, options.maxBackups);
  }
  s.toStdout = options.toStdout;
  s.threshold = options.threshold;
  s.configured = true;
}

void ConfigLogx() {
  Options o;
  o.filePath = (std::filesystem::path(ResPath()) / "orvel.log").string();
  // Only the exact text "true" counts; "1" or "TRUE" changes nothing.
  const char* dev = std::getenv("ORVEL_DEV");
  if (dev != nullptr && std::string_view(dev) == "true") {
    o.toStdout = true;
    o.threshold = Level::Debug;
  }
  Configure(o);
}

void Flush() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.file) {
    // Waits with the mutex held, so other threads' entries block until compression is done.
    s.file->WaitIdle();
  }
}

bool Enabled(Level level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Lower numbers are more severe: with Info (4), Error (2) passes and Debug (5) does not.
  return level <= s.threshold;
}

void Emit(Level level, const Caller& caller, std::string_view message) {
  auto line = FormatLine(std::chrono::system_clock::now(), level, caller, message);
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (level > s.threshold) {
    return;
  }
  if (!s.configured) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (s.toStdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.file) {
    if (auto err = s.file->Write(line)) {
      // Reported directly, because logging the failure would lock the mutex again.
      std::fprintf(stderr, "log: %s\n", err.message().c_str());
    }
  }
}

// The exit or exception follows the level even if the threshold dropped the entry. Emit has
// released the mutex by the time Flush needs it.
void Write(Level level, const Caller& caller, std::string_view message) {
  Emit(level, caller, message);
  if (level == Level::Fatal) {
    Flush();
    std::exit(1);
  }
  if (level == Level::Panic) {
    throw PanicError(std::string(message));
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    std::string name;
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      // Names that don't demangle, such as those of C functions, are kept raw.
      name = (status == 0 && demangled != nullptr) ? demangled : info.dli_sname;
      std::free(demangled);
    } else {
      name = "??";
    }
    const char* object = info.dli_fname != nullptr ? info.dli_fname : "?";
    auto offset = info.dli_saddr != nullptr
                      ? static_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_saddr)
                      : 0;
    out += fmt::format("#{} {}+0x{:x} ({})\n", i - 1, name, offset, object);
  }
  return out;
}

void LogPanicWithStack(std::string_view what, const Caller& caller) {
  // Only what is escaped; the stack keeps its line breaks.
  Emit(Level::Error, caller, fmt::format("发生崩溃: {}\n堆栈信息:\n{}", EscapeValue(what), StackTrace()));
}

}  // namespace orvel::log
