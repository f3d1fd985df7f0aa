#include "log/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>

#include "log/log.h"

namespace orvel::log {
namespace {

void reportCrash(std::string_view what) {
  auto text = fmt::format("严重错误 - 未捕获的异常: {}\n堆栈信息:\n{}", what, StackTrace());
  Emit(Level::Error, Caller{}, text);
  AppendCrashLog(text);
}

void onTerminate() {
  std::string what = "unknown";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  reportCrash(what);
  std::abort();
}

void onSignal(int sig) {
  // Best effort: the process is already broken, and the record matters more than purity.
  std::signal(sig, SIG_DFL);
  reportCrash(fmt::format("signal {}", strsignal(sig)));
  std::raise(sig);
}

}  // namespace

bool AppendCrashLog(std::string_view text) {
  int fd = ::open("crash_log.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto entry = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  bool ok = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  ::close(fd);
  return ok;
}

void SetupGlobalPanicHandler() {
  std::set_terminate(onTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    std::signal(sig, onSignal);
  }
}

}  // namespace orvel::log
